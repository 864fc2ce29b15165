"""adresar-vcard's import against python3-vobject parsing the same files, in
one run: the time and peak memory of each, side by side.

Usage: vcard_import.py ADRESAR_VCARD [MEGABYTES]

The files: a large mix of what phones and mail programs write (2.1 with
quoted-printable and photos, 3.0 with groups and folded photos, 4.0, CHARSET
changing from property to property), and 20,000 properties cycling four
character sets. python3-vobject runs under Debian's /usr/bin/python3."""
import base64
import os
import subprocess
import sys
import tempfile

VOBJECT = """
import sys, vobject
with open(sys.argv[1], encoding="utf-8", errors="surrogateescape", newline="") as f:
    count = sum(1 for _ in vobject.readComponents(f, allowQP=True))
print(count)
"""

CHARSETS = [("ISO-8859-2", "Žluťoučký kůň"), ("ISO-8859-5", "Съешь же ещё"),
            ("KOI8-R", "Широкая электрификация"), ("CP1251", "Чистый Пушкин")]


def qp(data):
    return "".join(f"={b:02X}" if b > 126 or b in (61,) else chr(b) for b in data)


# A small photo's base64, in lines of 76.
PHOTO = [line for line in base64.encodebytes(bytes(range(256)) * 4).decode().split("\n") if line]


def mixed_card(i):
    cards = [
        # A phone's 2.1: quoted-printable UTF-8, a photo on indented lines.
        "BEGIN:VCARD\r\nVERSION:2.1\r\n"
        f"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:{qp(f'Nováková{i}'.encode())};{qp('Jiřina'.encode())};;;\r\n"
        "TEL;CELL;PREF:+420 603 111 222\r\nTEL;HOME:+420 311 000 222\r\n"
        f"PHOTO;ENCODING=BASE64;JPEG:{PHOTO[0]}\r\n" + "".join(f"  {line}\r\n" for line in PHOTO[1:]) + "\r\n"
        "END:VCARD\r\n",
        # A phone's 3.0: groups, a folded photo.
        "BEGIN:VCARD\r\nVERSION:3.0\r\n"
        f"N:Dvořák{i};Antonín;;;\r\nFN:Antonín Dvořák{i}\r\nORG:Filharmonie;\r\n"
        "item1.TEL;type=CELL;type=VOICE;type=pref:+420731000111\r\nitem1.X-ABLabel:mobil\r\n"
        f"PHOTO;ENCODING=b;TYPE=JPEG:{PHOTO[0]}\r\n" + "".join(f" {line}\r\n" for line in PHOTO[1:]) +
        "NOTE:Poznámka\\, která je dlouhá\\na má dva řádky\r\nEND:VCARD\r\n",
        # A mail program's 4.0.
        "BEGIN:VCARD\r\nVERSION:4.0\r\n"
        f"N:Procházková{i};Eva;;;\r\nFN:Eva Procházková{i}\r\nTEL;VALUE=uri;PREF=1:tel:+420606000777\r\n"
        "EMAIL:eva@example.invalid\r\nEND:VCARD\r\n",
        # Another 2.1, in single-byte character sets that change every line.
        "BEGIN:VCARD\r\nVERSION:2.1\r\n" +
        "".join(f"FN;CHARSET={name};ENCODING=QUOTED-PRINTABLE:{qp(text.encode(name))}\r\n"
                for name, text in CHARSETS) +
        f"N;CHARSET=ISO-8859-2;ENCODING=QUOTED-PRINTABLE:{qp(f'Černý{i}'.encode('iso-8859-2'))};Jan\r\n"
        "END:VCARD\r\n",
    ]
    return cards[i % len(cards)]


def write_mixed(path, megabytes):
    size = 0
    i = 0
    with open(path, "w", encoding="utf-8", newline="") as f:
        while size < megabytes << 20:
            card = mixed_card(i)
            f.write(card)
            size += len(card.encode())
            i += 1
    return i


def write_charsets(path, properties):
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Charset;Test\r\n")
        for i in range(properties):
            name, text = CHARSETS[i % len(CHARSETS)]
            f.write(f"FN;CHARSET={name}:{text.encode(name).decode('latin-1')}\r\n")
        f.write("END:VCARD\r\n")


def measure(command, statuses):
    """Seconds and peak resident memory (MiB) of one run that ends with one
    of `statuses`, as GNU time reports them: the process's own, from exec on."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, check=False)
    lines = result.stderr.decode(errors="replace").splitlines()
    if result.returncode not in statuses:
        raise SystemExit(f"{command[0]} failed ({result.returncode}): {lines[-5:]}")
    seconds, kilobytes = lines[-1].split()
    return float(seconds), int(kilobytes) / 1024


def main():
    tool = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory() as directory:
        mixed = os.path.join(directory, "mixed.vcf")
        charsets = os.path.join(directory, "charsets.vcf")
        cards = write_mixed(mixed, megabytes)
        write_charsets(charsets, 20000)
        print(f"{'file':<44} {'adresar-vcard':>22} {'python3-vobject':>22}")
        for path, what in ((mixed, f"mixed, {megabytes} MB, {cards} cards"),
                           (charsets, "20,000 properties cycling 4 charsets")):
            datafile = os.path.join(directory, "adresy.dat")
            # More than ten contacts: the import says which it left out, and ends with 1.
            ours = measure([tool, "import", "--replace", "--into", datafile, path], (0, 1))
            theirs = measure(["/usr/bin/python3", "-c", VOBJECT, path], (0,))
            print(f"{what:<44} {ours[0]:8.2f} s {ours[1]:7.1f} MiB {theirs[0]:8.2f} s {theirs[1]:7.1f} MiB")


if __name__ == "__main__":
    main()
