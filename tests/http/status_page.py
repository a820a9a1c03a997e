#!/usr/bin/python3
"""Opens the status page in headless Chromium, driven over the DevTools
protocol on a pipe: the login form, the token typed in and sent, and the
page that follows. Writes the page's DOM (dom.html), the cookies the browser
keeps for it (cookies.json) and a screenshot (status-page.png) to OUTDIR.

Usage: status_page.py URL TOKEN OUTDIR"""
import base64
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time

LIMIT = 90  # seconds for any one step; the machine may be busy


class Browser:
    def __init__(self, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # The pipe protocol reads fd 3 and writes fd 4; the pipes may be
        # there already, so they are moved out of the way first.
        def fds():
            read_end = fcntl.fcntl(to_chrome_r, fcntl.F_DUPFD, 10)
            write_end = fcntl.fcntl(from_chrome_w, fcntl.F_DUPFD, 10)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
             "--window-size=1000,900", "about:blank"],
            preexec_fn=fds, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def read(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_chrome, 65536)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            reply = self.read()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)
        raise RuntimeError(f"{method}: no answer")

    def wait_event(self, name):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            for i, event in enumerate(self.events):
                if event.get("method") == name:
                    del self.events[i]
                    return event
            self.events.append(self.read())
        raise RuntimeError(f"no {name}")

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        self.process.wait(timeout=LIMIT)


def main():
    url, token, out = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(profile)
        try:
            target = browser.call("Target.createTarget", url="about:blank")["targetId"]
            session = browser.call("Target.attachToTarget", targetId=target,
                                   flatten=True)["sessionId"]
            browser.call("Page.enable", session)
            browser.call("Page.navigate", session, url=url)
            browser.wait_event("Page.loadEventFired")
            browser.call("Runtime.evaluate", session,
                         expression="document.getElementById('token').value = "
                         + json.dumps(token) + "; document.getElementById('login').click();")
            browser.wait_event("Page.loadEventFired")
            dom = browser.call("Runtime.evaluate", session,
                               expression="document.documentElement.outerHTML")
            script_cookie = browser.call("Runtime.evaluate", session,
                                         expression="document.cookie")["result"]["value"]
            cookies = browser.call("Network.getCookies", session, urls=[url])["cookies"]
            shot = browser.call("Page.captureScreenshot", session, format="png")
        finally:
            browser.close()
    with open(os.path.join(out, "dom.html"), "w", encoding="utf-8") as f:
        f.write(dom["result"]["value"])
    with open(os.path.join(out, "cookies.json"), "w", encoding="utf-8") as f:
        json.dump({"script": script_cookie, "browser": cookies}, f)
    with open(os.path.join(out, "status-page.png"), "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
