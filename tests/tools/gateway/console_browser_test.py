#!/usr/bin/env python3
"""The gateway's web console in a real browser (headless Chromium driven by Selenium).

A broker, a gateway with a token and three simulated devices that send heartbeats and records
run on free loopback ports. The page must list the devices, show a record that arrives after
it was loaded, refuse a command without the token and say so, show a command's answer once the
token is given, send the gate command in one click, and log no error of its own (a content
security policy violation included). A screenshot of the page is kept.

usage: console_browser_test.py GATEWAY DEVSIM MOSQUITTO SCREENSHOT
Exit 0 passed, 1 failed, 77 skipped (no browser, driver or Selenium).
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
CHROMEDRIVER = "/usr/bin/chromedriver"
TOKEN = "browser-test-token-0123456789"
DEVICES = ["LANE0000000000000001", "LANE0000000000000002", "LANE0000000000000003"]

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print("python3-selenium not installed: skipped")
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        try:
            if pred():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def get_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return json.load(r)


class Processes:
    """Children started here and stopped by their process id."""

    def __init__(self, directory):
        self.directory = directory
        self.children = []

    def start(self, name, argv):
        log = open(os.path.join(self.directory, name + ".log"), "w")
        self.children.append((name, subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)))

    def stop(self):
        for _, p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def log(self, name):
        with open(os.path.join(self.directory, name + ".log")) as f:
            return f.read()


def browser(profile):
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1400,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(20)
    return driver


def answer_text(driver):
    return driver.find_element(By.ID, "cmd-answer").text


def check_page(driver, http, screenshot):
    wait = WebDriverWait(driver, 15, ignored_exceptions=(StaleElementReferenceException,))
    driver.get(f"http://127.0.0.1:{http}/")

    # The devices are listed.
    def listed(d):
        ids = d.execute_script(
            "return [...document.querySelectorAll('#devices-body tr')].map(r => r.dataset.id)")
        return sorted(ids) == DEVICES
    wait.until(listed, "the three devices in the table")

    # A record that arrives after the page was loaded shows in the stream, without a reload.
    marker = driver.execute_script("window.orvixMarker = 1; return 1;")
    records = "return document.querySelectorAll('#events li .kind.record').length"
    before = driver.execute_script(records)
    wait.until(lambda d: d.execute_script(records) > before, "a new record in the event stream")
    assert driver.execute_script("return window.orvixMarker") == marker, "the page was reloaded"

    # Without the token a command is refused, and the page says so.
    device = driver.find_element(By.ID, "cmd-device")
    device.clear()
    device.send_keys(DEVICES[0])
    Select(driver.find_element(By.ID, "cmd-name")).select_by_value("COM_READ_TIME_YX")
    body = driver.find_element(By.ID, "cmd-body").get_attribute("value")
    assert "COM_READ_TIME_YX" in body, "request not prefilled with the example: " + body
    driver.find_element(By.ID, "cmd-send").click()
    wait.until(lambda d: "Refused (HTTP 401)" in answer_text(d), "the refusal without a token")

    # With the token the command's answer is shown with its result's text.
    driver.find_element(By.ID, "token-input").send_keys(TOKEN)
    driver.find_element(By.ID, "token-save").click()
    driver.find_element(By.ID, "cmd-send").click()
    wait.until(lambda d: "result 0 — done" in answer_text(d), "the command's answer")
    assert '"time"' in answer_text(driver), answer_text(driver)

    # The gate is one click away.
    driver.find_element(By.ID, "cmd-gate").click()
    wait.until(lambda d: "COM_GATE_CONTROL_YX" in answer_text(d) and "result 0" in answer_text(d),
               "the gate command's answer")

    # The gateway's state is shown.
    wait.until(lambda d: "9 of 9 up" in d.find_element(By.ID, "gw-connections").text,
               "the broker connections in the header")
    time.sleep(1)  # one more refresh of the table's counters
    driver.save_screenshot(screenshot)

    errors = [e["message"] for e in driver.get_log("browser")
              if e["level"] == "SEVERE" and "status of 401" not in e["message"]]
    assert not errors, "the page logged errors: " + "; ".join(errors)


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    gateway, devsim, mosquitto, screenshot = sys.argv[1:]
    if not (shutil.which("chromium") and os.access(CHROMEDRIVER, os.X_OK)):
        print("chromium or chromium-driver not installed: skipped")
        return SKIP
    work = tempfile.mkdtemp(prefix="orvix-console-")
    procs = Processes(work)
    driver = None
    try:
        mqtt, http, devices = free_port(), free_port(), free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write(f"listener {mqtt} 127.0.0.1\nallow_anonymous true\n")
            if os.geteuid() == 0:
                f.write("user root\n")
        procs.start("mosquitto", [mosquitto, "-c", os.path.join(work, "mosquitto.conf")])
        wait_for(lambda: accepts(mqtt), 5, "the broker")
        token = os.path.join(work, "token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(TOKEN + "\n")
        procs.start("gateway", [gateway, "--port", str(devices), "--mqtt", f"127.0.0.1:{mqtt}",
                                "--id", "north-gate", "--http", f"127.0.0.1:{http}",
                                "--http-token", token, "--log-dir", work, "--log-level", "1"])
        wait_for(lambda: accepts(http), 5, "the gateway's HTTP port")
        procs.start("devsim", [devsim, "--port", str(devices), "--count", "3",
                               "--heartbeat-ms", "1000", "--record-every-ms", "1500",
                               "--duration-s", "120"])
        wait_for(lambda: len(get_json(http, "/api/devices")["devices"]) == 3, 10,
                 "three devices at the gateway")
        driver = browser(os.path.join(work, "chromium"))
        check_page(driver, http, screenshot)
        print("console page checked; screenshot " + screenshot)
        return 0
    except Exception as e:  # a failed check, or the browser's own error: either fails the test
        print("FAILED: " + repr(e))
        if driver is not None:
            driver.save_screenshot(screenshot)
        print(procs.log("gateway") if os.path.exists(os.path.join(work, "gateway.log")) else "")
        return 1
    finally:
        if driver is not None:
            driver.quit()
        procs.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
