"""One sign-in in headless Chromium: the tunnel's page sends the browser to
the OpenID provider (npm oidc-provider), whose development login and consent
forms are filled in, and the browser comes back to the page, which shows the
address the service received. The screenshot is kept (orvantis-oidc-signin.png
in --out, and in /tmp).

Usage: oidc_browser_test.py --orvantis PATH --edge PATH --modules DIR [--out DIR]
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oidc_harness as oh  # noqa: E402
from oidc_harness import harness  # noqa: E402

ARGS = dict(zip(sys.argv[1::2], sys.argv[2::2]))
ORVANTIS, EDGE, MODULES = (os.path.abspath(ARGS[name]) for name in ("--orvantis", "--edge", "--modules"))
OUT = ARGS.get("--out", tempfile.gettempdir())
SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


class Page(harness.LocalService):
    """The user's page: it greets whoever the sign-in says signed in."""

    def answer(self, method, path, body):
        seen = self.received[-1][2]
        text = "<!doctype html><meta charset=utf-8><title>Trang nội bộ</title><h1>Xin chào %s</h1><p>%s</p>" % (
            seen.get("X-Forwarded-Email", "?"), path)
        return 200, [("Content-Type", "text/html; charset=utf-8")], text.encode()


class ChromiumSignIn(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvantis-oidc-chromium-")
        base = oh.free_range(1)
        self.provider = oh.Provider(self.home, MODULES, ["http://127.0.0.1:%d/.orvantis/callback" % base])
        self.edge = oh.Edge(EDGE, self.home, base)
        self.page = Page()
        self.page.server.handle_error = lambda request, address: None  # connections the sign-in answered
        env = dict(os.environ, SSL_CERT_FILE=self.edge.cert, HOME=self.home, XDG_CONFIG_HOME=self.home,
                   XDG_DATA_HOME=os.path.join(self.home, "data"), ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1",
                   ORVANTIS_OIDC_CLIENT_SECRET=oh.SECRET)
        self.tunnel = oh.Tunnel(ORVANTIS, env, [
            "--edge-addr", self.edge.addr, "--proxy", "none", "http", "--no-inspect", "--oidc-issuer",
            self.provider.issuer, "--oidc-client-id", "web-rs", "--oidc-allow-email", "*@example.vn",
            str(self.page.port)])
        self.driver = harness.chromium(os.path.join(self.home, "profile"), "1100,700")

    def tearDown(self):
        self.driver.quit()
        self.tunnel.close()
        self.edge.close()
        self.provider.stop()
        self.page.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_sign_in_reaches_the_page(self):
        wait = WebDriverWait(self.driver, harness.GUARD_SECS)
        self.driver.get(self.tunnel.url + "/bao-cao?thang=12")
        login = wait.until(ec.presence_of_element_located((By.NAME, "login")))
        self.assertTrue(self.driver.current_url.startswith(self.provider.issuer), self.driver.current_url)
        login.send_keys("alice")
        self.driver.find_element(By.NAME, "password").send_keys("any")
        self.driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(ec.staleness_of(login))  # the consent page replaced the login form
        consent = wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "form button[type=submit]")))
        consent.click()
        wait.until(lambda d: d.current_url.startswith(self.tunnel.url))
        heading = wait.until(ec.presence_of_element_located((By.TAG_NAME, "h1")))
        self.assertEqual(heading.text, "Xin chào alice@example.vn")
        self.assertEqual(self.driver.current_url, self.tunnel.url + "/bao-cao?thang=12")
        cookies = {c["name"]: c for c in self.driver.get_cookies()}
        self.assertTrue(cookies["orvantis_session"]["httpOnly"])
        self.assertEqual(cookies["orvantis_session"]["sameSite"], "Lax")
        self.assertNotIn("orvantis_login", cookies)
        shot = os.path.join(OUT, "orvantis-oidc-signin.png")
        self.driver.save_screenshot(shot)
        kept = os.path.join(tempfile.gettempdir(), "orvantis-oidc-signin.png")
        if os.path.abspath(shot) != kept:
            shutil.copy(shot, kept)


if __name__ == "__main__":
    if webdriver is None or not os.path.exists(harness.CHROMIUM) or not os.path.exists(harness.CHROMEDRIVER):
        print("skipped: Chromium, chromedriver or Selenium is missing")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
