"""Every file FLASH writes for a signed image passes its own CHECK, read the
ways a release step reads it: alone, against the build, and as a signed
image. Both layouts of the header's room, padded to the slot or not."""

import os
import shutil
import subprocess

import pytest

from conftest import DATA, run_command

KEY_TEXT = """-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIJ4i1g0Mc3hJp0kzTfD6h7nR0Qq6xzsV0b3lCkAaF2RT
-----END PRIVATE KEY-----
"""

# (build, its room): linked behind an added header, or reserving the room.
BUILDS = [("fw_mcuboot_app.elf", "added"), ("fw_mcuboot_app_reserved.elf", "reserved")]
SETTINGS = [("bare", "header=0x200"), ("padded", "header=0x200,slot=0x10000,pad")]


@pytest.fixture(scope="module", params=[(b, s) for b in BUILDS for s in SETTINGS],
                ids=lambda p: f"{p[0][1]}-{p[1][0]}")
def flashed(request, tmp_path_factory):
    (build, _), (_, settings) = request.param
    folder = tmp_path_factory.mktemp("own")
    shutil.copy(os.path.join(DATA, build), folder / "app.elf")
    shutil.copy(os.path.join(DATA, "fw_mcuboot_loader.hex"), folder / "loader.hex")
    (folder / "key.pem").write_text(KEY_TEXT)
    done = run_command("FLASH", "app.elf", "--ncrc_value", "--bin", "--srec", "--uf2",
                       "stm32f4", "--dfu", "0483:df11", "--merge", "loader.hex", "--mcuboot",
                       f"key=key.pem,{settings}", cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder, settings


MCUBOOT = "--mcuboot"


def objcopy_hex(folder, elf, out):
    """objcopy's Intel HEX of an ELF file, as a debugger's load writes it."""
    objcopy = shutil.which("arm-none-eabi-objcopy") or shutil.which("objcopy")
    if objcopy is None:
        pytest.skip("objcopy is not installed (Debian's binutils; .ci/run installs it)")
    subprocess.run([objcopy, "-O", "ihex", elf, out], cwd=folder, check=True)


@pytest.mark.parametrize("words", [
    ("app_CRC.elf", "--ncrc_value"),
    ("app_CRC.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC.elf", "--elf", "app.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC.hex", "--elf", "app.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC.srec", "--elf", "app.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC.uf2", "--elf", "app.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC.bin", "--elf", "app.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC.dfu", "--elf", "app.elf", "--ncrc_value", MCUBOOT),
    ("app_CRC_merged.dfu", "--elf", "app.elf", "--merge", "loader.hex", "--ncrc_value",
     MCUBOOT),
    ("app_CRC_merged.hex", "--elf", "app.elf", "--merge", "loader.hex", "--ncrc_value",
     MCUBOOT),
    ("app_CRC_merged.hex", MCUBOOT),
], ids=lambda w: "-".join(x.strip("-").replace("app_CRC", "") for x in w if x != "app.elf"))
def test_each_file_passes_its_own_check(flashed, words):
    folder, settings = flashed
    argv = [w if w != MCUBOOT else f"{MCUBOOT}" for w in words]
    if MCUBOOT in argv:
        argv.insert(argv.index(MCUBOOT) + 1, "key=key.pem," + settings)
    done = run_command("CHECK", *argv, cwd=folder)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "mismatch" not in done.stdout


def test_bytes_beyond_the_build_point_to_the_note_that_names_them(flashed):
    folder, settings = flashed
    done = run_command("CHECK", "app_CRC_merged.hex", "--elf", "app.elf", "--ncrc_value",
                       MCUBOOT, "key=key.pem," + settings, cwd=folder)
    assert done.returncode == 0, done.stdout + done.stderr
    loader = [line for line in done.stdout.splitlines() if line.startswith("  0x08000000 to ")]
    assert loader and loader[0].endswith("outside the build's image: see the note"), done.stdout
    assert "note: the file also holds" in done.stderr and "from 0x08000000" in done.stderr


@pytest.mark.parametrize("with_build", [True, False], ids=["elf", "alone"])
def test_a_byte_in_the_added_room_is_named_as_the_room(tmp_path, with_build):
    """The room added before the build is erased flash the hash covers: a
    byte written there is the room's fault, not only a wrong hash."""
    from intelhex import IntelHex
    shutil.copy(os.path.join(DATA, "fw_mcuboot_app.elf"), tmp_path / "app.elf")
    (tmp_path / "key.pem").write_text(KEY_TEXT)
    done = run_command("FLASH", "app.elf", "--ncrc_value", MCUBOOT, "key=key.pem,header=0x200",
                       cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    image = IntelHex(str(tmp_path / "app_CRC.hex"))
    room = image.minaddr() + 0x100  # inside the room, past the header's fields
    image[room] = 0x12
    image.write_hex_file(str(tmp_path / "room.hex"))
    # Alone, CHECK knows no layout: the room is hashed bytes like any other.
    build = ["--elf", "app.elf", "--ncrc_value"] if with_build else []
    done = run_command("CHECK", "room.hex", *build, MCUBOOT, "key=key.pem", cwd=tmp_path)
    assert done.returncode == 1
    if with_build:
        assert (f"MCUboot mismatch: the header's room (1 byte not erased) at 0x{room:08X} "
                "holds 0x12; it should hold 0xFF (erased)") in done.stdout, done.stdout
    assert "the hash TLV (0x10)" in done.stdout


@pytest.fixture(scope="module")
def unpadded(tmp_path_factory):
    folder = tmp_path_factory.mktemp("unpadded")
    shutil.copy(os.path.join(DATA, "fw_mcuboot_app.elf"), folder / "app.elf")
    (folder / "key.pem").write_text(KEY_TEXT)
    done = run_command("FLASH", "app.elf", "--ncrc_value", MCUBOOT, "key=key.pem,header=0x200",
                       cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder


@pytest.mark.parametrize("settings", ["confirm", "pad", "pad,confirm"])
def test_check_takes_a_bare_pad_or_confirm_as_settings(unpadded, settings):
    """--mcuboot's optional settings may start with a flag: it is not taken
    for a second input file; without slot= the setting itself is refused."""
    done = run_command("CHECK", "app_CRC.hex", MCUBOOT, settings, cwd=unpadded)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "error: app_CRC.hex: --mcuboot: pad and confirm say the slot was filled to its end: "
        "give slot=<size> too"]


def test_an_image_not_padded_checked_as_padded_names_the_missing_trailer(unpadded):
    done = run_command("CHECK", "app_CRC.hex", MCUBOOT, "slot=0x10000,confirm", cwd=unpadded)
    assert done.returncode == 1
    assert ("MCUboot mismatch: the trailer's magic at 0x08013FF0 holds nothing: the file has no "
            "byte there; it should hold 77c295f360d2ef7f3552500f2cb67980, which a padded image "
            "ends in at the slot's end") in done.stdout.splitlines()


@pytest.mark.parametrize("build, says", [
    ([], "MCUboot image mismatch: the file holds no MCUboot header (magic 0x96F3B83D)"),
    (["--elf", "app.elf"], "MCUboot image mismatch: the file holds no MCUboot header "
     "(magic 0x96F3B83D); header=<size> says where, before the build"),
], ids=["alone", "with-the-build"])
def test_a_file_without_a_header_is_told_what_could_place_one(unpadded, build, says):
    """Only with the build can header= say where a header added before it
    lies; alone, the setting could not help."""
    objcopy_hex(unpadded, "app.elf", "plain.hex")
    done = run_command("CHECK", "plain.hex", *build, MCUBOOT, cwd=unpadded)
    assert done.returncode == 1
    assert says in done.stdout.splitlines(), done.stdout


@pytest.mark.parametrize("settings", ["header=0x200", "header=0x200,slot=0x1000,pad"],
                         ids=["bare", "padded"])
def test_erased_flash_inside_the_payload_is_in_the_checksummed_elf(tmp_path, settings):
    """A header's body rounded up to a word leaves a byte past the build that
    the hash covers as erased flash: _CRC.elf loads it too, so the file alone
    holds the whole signed payload, as the HEX does."""
    from intelhex import IntelHex
    shutil.copy(os.path.join(DATA, "fw_header_crc32.elf"), tmp_path / "h.elf")
    words = ["--header", "app_header:size@8", MCUBOOT, settings]
    done = run_command("FLASH", "h.elf", *words, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "no bytes for" not in done.stderr
    done = run_command("CHECK", "h_CRC.elf", *words, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    objcopy_hex(tmp_path, "h_CRC.elf", "loaded.hex")
    loaded, written = (IntelHex(str(tmp_path / n)) for n in ("loaded.hex", "h_CRC.hex"))
    assert loaded.todict() == written.todict()


@pytest.mark.parametrize("settings, checked, at", [
    pytest.param("header=0x200,slot=0x10000,pad", "key=key.pem,slot=0x10000,pad", 0x08014000,
                 id="past-the-padded-slot"),
    pytest.param("header=0x200", "key=key.pem", 0x08004358, id="right-after-the-tlvs"),
])
def test_bytes_the_image_does_not_account_for_are_a_content_mismatch(tmp_path, settings,
                                                                     checked, at):
    """A merged file is accounted for byte by byte: bytes that follow the
    signed image without a break, where neither the build nor a merged
    file has any, are not the image's to pass."""
    from intelhex import IntelHex
    for name in ("fw_mcuboot_app.elf", "fw_mcuboot_loader.hex"):
        shutil.copy(os.path.join(DATA, name), tmp_path / name)
    (tmp_path / "key.pem").write_text(KEY_TEXT)
    done = run_command("FLASH", "fw_mcuboot_app.elf", "--ncrc_value", "--merge",
                       "fw_mcuboot_loader.hex", MCUBOOT, "key=key.pem," + settings, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    merged = IntelHex(str(tmp_path / "fw_mcuboot_app_CRC_merged.hex"))
    for i in range(256):
        merged[at + i] = (0xDE, 0xAD, 0xBE, 0xEF)[i % 4]
    merged.write_hex_file(str(tmp_path / "extra.hex"))
    done = run_command("CHECK", "extra.hex", "--ncrc_value", "--elf", "fw_mcuboot_app.elf",
                       "--merge", "fw_mcuboot_loader.hex", MCUBOOT, checked, cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert (f"content mismatch at 0x{at:08X}: the file holds 0xDE where neither "
            "fw_mcuboot_app.elf nor a merged file has a byte") in done.stdout


@pytest.mark.parametrize("offset, field", [
    (8, "hdr_size"), (12, "img_size"), (0x2C8, "the TLV area's info magic"),
    (0x250, "the hash TLV (0x10)"),
], ids=["hdr-size", "img-size", "info-magic", "payload"])
def test_a_damaged_second_image_fails_the_file(unpadded, tmp_path, offset, field):
    """Two copies of the image, the second in the next slot with one byte
    changed: whichever copy a bootloader reads must verify, so the file
    fails, naming the damaged copy, even where its sizes no longer lead to
    its TLVs."""
    from intelhex import IntelHex
    one = IntelHex(str(unpadded / "app_CRC.hex"))
    start = one.minaddr()
    body = bytearray(one.tobinstr(start=start))
    damaged = bytearray(body)
    damaged[offset] ^= 0x10
    image = bytes(body) + b"\xff" * (0x10000 - len(body)) + bytes(damaged)
    (tmp_path / "two.bin").write_bytes(image)
    (tmp_path / "key.pem").write_text(KEY_TEXT)
    done = run_command("CHECK", "two.bin", "--base", hex(start), MCUBOOT, "key=key.pem",
                       cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert f"MCUboot mismatch: the image at 0x{start + 0x10000:08X}: {field}" in done.stdout
