"""CardDAV servers for the sync's tests: Radicale and Xandikos behind one
interface. Each listens on a free port of 127.0.0.1, with its storage in a
folder of the caller's, and is stopped by its PID: by stop(), at the exit of
this process, and through PR_SET_PDEATHSIG when the thread that started it
ends however it ends (so start servers from a thread that lives as long as
they should).

    server = start("radicale", root)   # or "xandikos"
    url = server.make_book("kontakty")
    server.cards("kontakty")           # {href: card text}
    server.stop()
"""

import atexit
import base64
import ctypes
import http.client
import os
import signal
import socket
import subprocess
import time
import urllib.parse
import xml.etree.ElementTree as ET

KINDS = ("radicale", "xandikos")
PROGRAMS = {"radicale": "/usr/bin/radicale", "xandikos": "/usr/bin/xandikos"}
DAV = {"d": "DAV:", "c": "urn:ietf:params:xml:ns:carddav"}
MKCOL = ('<?xml version="1.0"?><mkcol xmlns="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav">'
         "<set><prop><resourcetype><collection/><CR:addressbook/></resourcetype></prop></set></mkcol>")
# A wait only for a server that never answers: a loaded machine may take long to start one.
START_TIMEOUT = 60  # seconds


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, username, password, method, path, body=b"", headers=None):
    """One HTTP request to a server on 127.0.0.1: its status and body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    token = base64.b64encode(f"{username}:{password}".encode()).decode()
    connection.request(method, path, body, {"Authorization": "Basic " + token, **(headers or {})})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def die_with_parent():
    # PR_SET_PDEATHSIG: the server gets SIGTERM when the thread that started it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


class Server:
    """One server process; the subclasses say how it is started and where its books are."""

    kind = None
    username = password = None

    def __init__(self, root):
        self.root = root
        self.port = None
        self.process = None
        self.log = None
        self.startup = None

    def command(self):
        raise NotImplementedError

    def home(self):
        """The collection that holds the books, which answers once the server is up."""
        raise NotImplementedError

    def book_path(self, name):
        return f"{self.home()}{name}/"

    def request(self, method, path, body=b"", headers=None):
        """One HTTP request to the server, as its user."""
        return request(self.port, self.username, self.password, method, path, body, headers)

    def start(self):
        # A port found free may be taken before the server binds it: another
        # port then, a few times.
        for attempt in range(5):
            self.port = free_port()
            logname = self.root / f"{self.kind}.log"
            self.log = open(logname, "wb")
            self.process = subprocess.Popen(self.command(), stdout=self.log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
            started = time.monotonic()
            answered = False
            while not answered and self.process.poll() is None and time.monotonic() - started <= START_TIMEOUT:
                try:
                    status, _ = self.request("PROPFIND", self.home(), headers={"Depth": "0"})
                    answered = status in (207, 200)
                except OSError:
                    pass
                if not answered:
                    time.sleep(0.1)
            if answered:
                self.startup = time.monotonic() - started
                atexit.register(self.stop)
                return self
            self.stop()
            log = logname.read_text(errors="replace")
            if "address already in use" not in log.lower() or attempt == 4:
                raise RuntimeError(f"{self.kind} did not answer within {START_TIMEOUT} s: {log}")
        raise AssertionError("unreachable")

    def stop(self):
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.log:
            self.log.close()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}{self.book_path(name)}"

    def make_book(self, name):
        """A new, empty address book; its URL."""
        status, data = self.request("MKCOL", self.book_path(name), MKCOL.encode(),
                                    {"Content-Type": "application/xml"})
        assert status == 201, (status, data)
        return self.url(name)

    def cards(self, name):
        """Every card of the book: {href: text}."""
        raise NotImplementedError

    def vdirsyncer_config(self, url, folder, status, password_file, resolution='"b wins"'):
        """A vdirsyncer configuration that keeps folder in step with the book
        at url, as this server's user, with a status of its own."""
        return f"""[general]
status_path = "{status}/"

[pair book]
a = "local"
b = "server"
collections = null
conflict_resolution = {resolution}

[storage local]
type = "filesystem"
path = "{folder}/"
fileext = ".vcf"

[storage server]
type = "carddav"
url = "{url}"
username = "{self.username}"
password.fetch = ["command", "cat", "{password_file}"]
"""


class Radicale(Server):
    kind = "radicale"
    username, password = "alice", "secret"

    def command(self):
        storage = self.root / "storage"
        storage.mkdir(exist_ok=True)
        (self.root / "users").write_text(f"{self.username}:{self.password}\n")
        config = self.root / "radicale.conf"
        config.write_text(f"""[auth]
type = htpasswd
htpasswd_filename = {self.root / "users"}
htpasswd_encryption = plain
[rights]
type = owner_only
[storage]
filesystem_folder = {storage}
[logging]
level = warning
""")
        return [PROGRAMS["radicale"], "--config", str(config), "--server-hosts", f"127.0.0.1:{self.port}"]

    def home(self):
        return f"/{self.username}/"

    def cards(self, name):
        body = ('<?xml version="1.0"?><CR:addressbook-query xmlns="DAV:" '
                'xmlns:CR="urn:ietf:params:xml:ns:carddav"><prop><getetag/><CR:address-data/></prop>'
                "</CR:addressbook-query>")
        status, data = self.request("REPORT", self.book_path(name), body.encode(),
                                    {"Depth": "1", "Content-Type": "application/xml"})
        assert status == 207, (status, data)
        cards = {}
        for response in ET.fromstring(data).findall("d:response", DAV):
            text = response.find(".//c:address-data", DAV)
            if text is not None:
                cards[response.find("d:href", DAV).text] = text.text
        return cards


class Xandikos(Server):
    kind = "xandikos"
    # Xandikos asks for no password: these are only what vdirsyncer sends.
    username, password = "user", "unused"

    def command(self):
        return [PROGRAMS["xandikos"], "-d", str(self.root / "storage"), "--defaults",
                "-l", "127.0.0.1", "-p", str(self.port)]

    def home(self):
        # --defaults makes the user's principal and this collection with a
        # book "addressbook" in it; MKCOL adds more books beside that one.
        return "/user/contacts/"

    def cards(self, name):
        # Its addressbook-query answers with empty address-data: list the
        # book, then fetch each card.
        body = '<?xml version="1.0"?><propfind xmlns="DAV:"><prop><getetag/></prop></propfind>'
        status, data = self.request("PROPFIND", self.book_path(name), body.encode(),
                                    {"Depth": "1", "Content-Type": "application/xml"})
        assert status == 207, (status, data)
        cards = {}
        for response in ET.fromstring(data).findall("d:response", DAV):
            href = urllib.parse.unquote(response.find("d:href", DAV).text)
            if href.endswith(".vcf"):
                status, text = self.request("GET", href)
                assert status == 200, (href, status, text)
                cards[href] = text.decode()
        return cards


def start(kind, root):
    """A running server of the kind ("radicale" or "xandikos"), its files in root."""
    classes = {"radicale": Radicale, "xandikos": Xandikos}
    if kind not in classes:
        raise ValueError(f"no server of kind {kind!r}: one of {', '.join(KINDS)}")
    return classes[kind](root).start()
