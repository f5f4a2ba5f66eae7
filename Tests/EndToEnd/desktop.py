"""A private desktop for browser-detection tests: a session bus, Xvfb, the accessibility bus launcher (with
the registry daemon it starts), a local HTTPS server and Chromium (or Firefox ESR, with a local HTTP proxy),
each started here and stopped by its pid.

    with Desktop() as desktop:
        desktop.add_page("abc-defg-hij", "Design review")
        desktop.start_chromium("meet.google.com", "https://meet.google.com/abc-defg-hij/")
        cli = CLI(env=desktop.env)

Meeting hosts are HTTPS-only in Chromium, so pages are served over HTTPS with a throw-away certificate and
Chromium maps the host it is given to the local server.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import parent_pids

CHROMIUM = "/usr/lib/chromium/chromium"
CHROMIUM_LAUNCHER = "/usr/bin/chromium"  # what the desktop menu's entry runs
FIREFOX_ESR = "/usr/bin/firefox-esr"

SERVER = r"""
import functools, http.server, os, ssl, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if os.path.exists(os.path.join(self.translate_path(self.path), ".held")):
            self.log_message("held")
            time.sleep(120)  # a page still loading: the browser shows its address, not yet its document
            return
        super().do_GET()
    def log_message(self, format, *args):
        with open(sys.argv[4], "a") as log:
            log.write(self.path + "\n")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


# Firefox has no host mapping of its own: it is given this server as its HTTP proxy, which serves the pages
# whatever host the address names.
PROXY = r"""
import functools, http.server, sys, urllib.parse
class Handler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        return super().translate_path(urllib.parse.urlsplit(path).path or "/")
    def log_message(self, format, *args):
        with open(sys.argv[2], "a") as log:
            log.write(urllib.parse.urlsplit(self.path).path + "\n")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
"""

FIREFOX_PREFERENCES = {
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.no_proxies_on": "",
    "network.proxy.allow_hijacking_localhost": True,
    "network.stricttransportsecurity.preloadlist": False,  # meeting hosts are on it
    "dom.security.https_first": False,
    "dom.security.https_only_mode": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "browser.tabs.remote.autostart": True,
}


def chromium_available():
    return os.access(CHROMIUM, os.X_OK)


def firefox_available():
    return os.access(FIREFOX_ESR, os.X_OK)


def _wait(ready, timeout=30.0, what="readiness"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = ready()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError("no %s within %.0f s" % (what, timeout))


def _descendants(root):
    parents = parent_pids()
    found = []

    def collect(parent):
        for pid, ppid in parents.items():
            if ppid == parent:
                collect(pid)
                found.append(pid)

    collect(root)
    return found


def _alive(pid):
    """Running, and not merely waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            text = stat.read()
    except OSError:
        return False
    return text[text.rfind(")") + 2:].split()[0] != "Z"


def _stop_pid(pid):
    """Stops a process that is not our child, by its pid."""
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    deadline = time.monotonic() + 5
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if _alive(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def _stop_process(process):
    """Stops a child of ours and reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout:
        process.stdout.close()


class Desktop:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vopra-desktop-")
        self.www = os.path.join(self.root, "www")
        os.makedirs(os.path.join(self.root, "home"))
        os.makedirs(self.www)
        self.env = {
            "HOME": os.path.join(self.root, "home"),
            "TMPDIR": self.root,
            "XDG_RUNTIME_DIR": self.root,
        }
        self._processes = []   # Popen objects, stopped last first
        self.chromium = None   # the browser under test (Chromium or Firefox)
        self.port = None
        self.proxy_port = None

    # --- life cycle --------------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, argv, env_extra=None, **kwargs):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS")}
        env.update(self.env)
        env.update(env_extra or {})
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
        self._processes.append(process)
        return process

    def start(self):
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                           "--address=unix:path=" + os.path.join(self.root, "bus")], stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()

        xvfb = self._spawn(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                           stdout=subprocess.PIPE)
        self.env["DISPLAY"] = ":" + xvfb.stdout.readline().decode().strip()

        self.launcher = self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"],
                                    stdout=subprocess.DEVNULL)
        _wait(lambda: self.accessibility_bus_address(), what="accessibility bus")

        key, cert = os.path.join(self.root, "key.pem"), os.path.join(self.root, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        self.requests = os.path.join(self.root, "requests.log")
        open(self.requests, "w").close()
        server = self._spawn([sys.executable, "-c", SERVER, self.www, cert, key, self.requests],
                             stdout=subprocess.PIPE)
        self.port = int(server.stdout.readline().decode().strip())

    def stop(self):
        self.stop_chromium()
        registry = self.registry_pid() if self.env.get("DBUS_SESSION_BUS_ADDRESS") else None
        if registry:
            _stop_pid(registry)
        while self._processes:
            _stop_process(self._processes.pop())
        shutil.rmtree(self.root, ignore_errors=True)

    # --- the accessibility bus ---------------------------------------------------------------------
    def _dbus_send(self, *args):
        env = dict(os.environ, **self.env)
        result = subprocess.run(["dbus-send", "--print-reply", *args], env=env, capture_output=True, text=True,
                                timeout=10)
        if result.returncode != 0:
            return None
        words = result.stdout.split()
        return words[-1].strip('"') if words else None

    def accessibility_bus_address(self):
        return self._dbus_send("--session", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")

    def registry_pid(self):
        """The registry daemon, which the accessibility bus starts on demand."""
        address = self.accessibility_bus_address()
        if not address:
            return None
        pid = self._dbus_send("--bus=" + address, "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.a11y.atspi.Registry")
        return int(pid) if pid and pid.isdigit() else None

    def set_accessibility(self, enabled):
        """Sets org.a11y.Status IsEnabled, as the desktop's accessibility switch does."""
        self._dbus_send("--session", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                        "string:org.a11y.Status", "string:IsEnabled",
                        "variant:boolean:" + ("true" if enabled else "false"))

    # --- pages and the browser ---------------------------------------------------------------------
    def add_page(self, path, title, held=False):
        """Serves a page titled `title` at /`path`/; a `held` page is never answered (it stays loading)."""
        folder = os.path.join(self.www, path)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.html"), "w") as page:
            page.write("<html><head><title>%s</title></head><body><p>%s</p></body></html>" % (title, title))
        if held:
            open(os.path.join(folder, ".held"), "w").close()

    def start_chromium(self, host, url, executable=CHROMIUM):
        """Starts Chromium on `url` with `host` served by the local server, and waits until the page was
        fetched. The accessibility tree may follow a moment later. `executable` may be the menu's launcher."""
        self.stop_chromium()
        profile = os.path.join(self.root, "profile")
        shutil.rmtree(profile, ignore_errors=True)
        path = "/" + url.split("/", 3)[3] if url.count("/") >= 3 else "/"
        self.chromium = self._spawn([executable, "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--force-renderer-accessibility",
                                     "--ignore-certificate-errors", "--user-data-dir=" + profile,
                                     "--host-resolver-rules=MAP %s 127.0.0.1:%d" % (host, self.port), url],
                                    stdout=subprocess.DEVNULL)
        self._wait_for_request(self.requests, path)
        return self.chromium.pid

    def start_firefox(self, url):
        """Starts Firefox ESR on `url` (plain HTTP, any host) through the local proxy, and waits until the
        page was fetched."""
        self.stop_chromium()
        if self.proxy_port is None:
            self.proxy_requests = os.path.join(self.root, "proxy-requests.log")
            open(self.proxy_requests, "w").close()
            proxy = self._spawn([sys.executable, "-c", PROXY, self.www, self.proxy_requests], stdout=subprocess.PIPE)
            self.proxy_port = int(proxy.stdout.readline().decode().strip())
        profile = os.path.join(self.root, "firefox-profile")
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(profile)
        preferences = dict(FIREFOX_PREFERENCES, **{"network.proxy.http_port": self.proxy_port})
        with open(os.path.join(profile, "user.js"), "w") as user:
            for key, value in preferences.items():
                user.write('user_pref("%s", %s);\n' % (key, json.dumps(value)))
        self.chromium = self._spawn([FIREFOX_ESR, "--no-remote", "--profile", profile, url], stdout=subprocess.DEVNULL,
                                    env_extra={"GNOME_ACCESSIBILITY": "1", "MOZ_CRASHREPORTER_DISABLE": "1"})
        # Firefox takes long for its first start in a fresh profile on a busy machine.
        self._wait_for_request(self.proxy_requests, "/" + url.split("/", 3)[3], timeout=120)
        return self.chromium.pid

    @staticmethod
    def _wait_for_request(log_path, path, timeout=30.0):
        def fetched():
            with open(log_path) as log:
                return path in log.read().split()

        _wait(fetched, timeout=timeout, what="request for " + path)

    def browser_processes(self):
        """The browser under test and every process it started."""
        return [self.chromium.pid] + _descendants(self.chromium.pid)

    def stop_chromium(self):
        if self.chromium is None:
            return
        children = _descendants(self.chromium.pid)
        _stop_process(self.chromium)
        for child in children:
            _stop_pid(child)
        self._processes.remove(self.chromium)
        self.chromium = None
