"""Headless Chromium through Selenium and chromium-driver (Debian's chromium,
chromium-driver, python3-selenium), and kestrum-station started as an operator starts it.

missing() names what is not installed (the browser cases then skip, exit 77).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def missing():
    absent = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        absent.append("selenium for Python (python3-selenium)")
    return absent


class Browser:
    """One headless Chromium with a profile of its own; `driver` is Selenium's."""

    def __init__(self, width=1280, height=820):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="kestrum-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", f"--user-data-dir={self.profile}",
                     f"--window-size={width},{height}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def text(self, element_id):
        return self.driver.find_element("id", element_id).text

    def wait_for(self, what, condition, seconds=20):
        """Waits until condition() is true; on time-out fails with `what` and what the page
        showed."""
        give_up = time.monotonic() + seconds
        while True:
            try:
                if condition():
                    return
            except Exception:  # noqa: BLE001 - an element not there yet: look again
                if time.monotonic() > give_up:
                    raise
            if time.monotonic() > give_up:
                raise AssertionError(f"waited {seconds} s for {what}; the page showed:\n"
                                     + self.driver.find_element("tag name", "body").text)
            time.sleep(0.05)

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


class Station:
    """kestrum-station (python3 -m kestrum.station) with `args`, on a free port of
    127.0.0.1; `url` is the address it printed. Its output goes to `log` (a path)."""

    def __init__(self, args, log, env=None):
        self.log_path = log
        self.log = open(log, "w")
        self.process = subprocess.Popen([sys.executable, "-m", "kestrum.station", *args], stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env)
        give_up = time.monotonic() + 20
        self.url = None
        while self.url is None:
            found = re.search(r"kestrum-station: station .* on (http://\S+)", open(log).read())
            if found:
                self.url = found.group(1)
            elif self.process.poll() is not None or time.monotonic() > give_up:
                raise AssertionError("kestrum-station printed no address:\n" + open(log).read())
            else:
                time.sleep(0.05)

    def output(self):
        return open(self.log_path).read()

    def stop(self):
        """SIGTERM, as an operator's Ctrl+C; its exit code."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.log.close()
        return code
