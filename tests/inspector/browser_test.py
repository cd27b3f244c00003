"""The inspector page in a real, headless Chromium: rows, the detail pane,
copy as curl, replay (plain and edited), a screenshot, a page of another
origin that must not be able to trigger a replay or a clear, and the list's
tools: the search box, the HAR link, the clear button and the columns' widths
with the detail pane open (a second screenshot).

Usage: browser_test.py --orvantis PATH --edge PATH --out DIR
Exits 77 (skipped) only when Chromium, its driver or Selenium is absent.
"""

import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
CHROMIUM, CHROMEDRIVER = harness.CHROMIUM, harness.CHROMEDRIVER
SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


def browser(profile):
    return harness.chromium(profile)


class ForeignSite:
    """A page on another origin (another port) that tries to replay record 1."""

    def __init__(self, inspector):
        target = inspector + "/api/requests/1/replay"
        page = ("""<!DOCTYPE html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" action="%s" target="sink"><input name="x" value="1"></form>
<script>
window.outcomes = {};
(async () => {
  try {
    const r = await fetch('%s', { method: 'POST', headers: { 'X-Orvantis-Inspector': '1' } });
    window.outcomes.withHeader = 'status ' + r.status;
  } catch (e) { window.outcomes.withHeader = 'blocked'; }
  try {
    const r = await fetch('%s', { method: 'POST', mode: 'no-cors', body: 'x' });
    window.outcomes.simple = r.type;
  } catch (e) { window.outcomes.simple = 'blocked'; }
  try {
    const r = await fetch('%s', { method: 'DELETE', headers: { 'X-Orvantis-Inspector': '1' } });
    window.outcomes.clear = 'status ' + r.status;
  } catch (e) { window.outcomes.clear = 'blocked'; }
  document.getElementById('f').submit();
  window.outcomes.form = 'sent';
})();
</script></body></html>""" % (target, target, target, inspector + "/api/requests")).encode()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class InspectorPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = harness.Stack(ORVANTIS, EDGE)
        cls.profile = tempfile.mkdtemp(prefix="orvantis-chromium-")
        cls.driver = browser(cls.profile)
        cls.wait = WebDriverWait(cls.driver, harness.GUARD_SECS)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.stack.close()

    def rows(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#rows tr")

    def on_row(self, record_id, action):
        """Runs action on the row of record_id; None when there is no such row.

        The list is redrawn every 2 s, so a row found just before a redraw is
        stale by the time it is used: finding it and acting on it are retried
        together."""
        for attempt in range(5):
            try:
                for tr in self.rows():
                    cells = tr.find_elements(By.TAG_NAME, "td")
                    if cells and cells[0].text.split()[0] == str(record_id):
                        return action(tr)
                return None
            except StaleElementReferenceException:
                if attempt == 4:
                    raise

    def has_row(self, record_id):
        return self.on_row(record_id, lambda tr: True) is not None

    def click_row(self, record_id):
        self.assertTrue(self.on_row(record_id, lambda tr: tr.click() or True))

    def row_class(self, record_id):
        return self.on_row(record_id, lambda tr: tr.get_attribute("class")) or ""

    def first_cell(self, record_id):
        return self.on_row(record_id, lambda tr: tr.find_elements(By.TAG_NAME, "td")[0].text)

    def text_of(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def test_1_detail_pane_copy_replay_and_edit(self):
        stack, driver, wait = self.stack, self.driver, self.wait
        payload = {"order": 42, "note": "<b>xin chào</b>"}
        stack.public("/hello")
        stack.public("/hook", "POST", json.dumps(payload).encode(),
                     {"Content-Type": "application/json", "X-Demo": "<script>window.pwned=1</script>"})
        listed = stack.wait_json("/api/requests", lambda j: j["total"] >= 2)
        hook = next(i for i in listed["items"] if i["path"] == "/hook")

        driver.get(stack.inspector + "/")
        wait.until(lambda d: self.has_row(hook["id"]))
        self.assertEqual(driver.title, "Orvantis Local HTTP Inspector")
        self.assertFalse(driver.find_element(By.ID, "detail").is_displayed())

        self.click_row(hook["id"])
        wait.until(ec.visibility_of_element_located((By.ID, "d-req-headers")))
        self.assertEqual(self.text_of("#d-title"), "Yêu cầu #%d" % hook["id"])
        self.assertEqual(self.text_of("#d-req-line"), "POST /hook HTTP/1.1")
        headers = {}
        for tr in driver.find_elements(By.CSS_SELECTOR, "#d-req-headers tr"):
            name, value = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            headers[name] = value
        self.assertEqual(headers["X-Demo"], "<script>window.pwned=1</script>", "shown as text")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertIsNone(driver.execute_script("return window.pwned"), "wire text never runs")
        self.assertEqual(self.text_of("#d-req-body"), json.dumps(payload, indent=2, ensure_ascii=False),
                         "JSON is pretty-printed")
        self.assertEqual(self.text_of("#d-resp-line"), "HTTP/1.1 201 Created")
        self.assertEqual(json.loads(self.text_of("#d-resp-body"))["received"], payload)
        self.assertIn("sel", self.row_class(hook["id"]))

        # The selection survives the 2-second refresh of the list.
        stack.public("/hello?again=1")
        wait.until(lambda d: stack.json("/api/requests")["total"] >= 3 and len(self.rows()) >= 3)
        wait.until(lambda d: "sel" in self.row_class(hook["id"]))

        driver.find_element(By.ID, "d-curl").click()
        wait.until(ec.visibility_of_element_located((By.ID, "d-curl-text")))
        curl = self.text_of("#d-curl-text")
        self.assertTrue(curl.startswith("curl -X 'POST' '%s/hook'" % stack.public_url), curl)
        self.assertIn("-H 'X-Demo: <script>window.pwned=1</script>'", curl)
        self.assertIn("--data-binary '%s'" % json.dumps(payload), curl)

        driver.save_screenshot(os.path.join(OUT, "inspector-detail.png"))

        reached = len(stack.service.received)
        driver.find_element(By.ID, "d-replay").click()
        wait.until(lambda d: self.text_of("#d-msg").startswith("Đã phát lại thành yêu cầu #"))
        replay_id = int(self.text_of("#d-msg").split("#")[1].rstrip("."))
        self.assertEqual(self.text_of("#d-title"), "Yêu cầu #%d (phát lại của #%d)" % (replay_id, hook["id"]))
        wait.until(lambda d: self.has_row(replay_id))
        self.assertIn("↻", self.first_cell(replay_id))
        self.assertEqual(len(stack.service.received), reached + 1)
        method, path, sent_headers, body = stack.service.received[-1]
        self.assertEqual((method, path, json.loads(body)), ("POST", "/hook", payload))
        self.assertEqual(sent_headers["X-Demo"], "<script>window.pwned=1</script>")
        self.assertEqual(json.loads(self.text_of("#d-resp-body"))["received"], payload)

        # Edit, then replay: the service sees the edited request.
        self.click_row(hook["id"])
        wait.until(lambda d: self.text_of("#d-title") == "Yêu cầu #%d" % hook["id"])
        driver.find_element(By.ID, "d-edit").click()
        wait.until(ec.visibility_of_element_located((By.ID, "f-path")))
        path_box = driver.find_element(By.ID, "f-path")
        path_box.clear()
        path_box.send_keys("/hook?edited=1")
        body_box = driver.find_element(By.ID, "f-body")
        body_box.clear()
        body_box.send_keys('{"order": 43}')
        driver.find_element(By.ID, "f-send").click()
        wait.until(lambda d: self.text_of("#d-msg").startswith("Đã phát lại thành yêu cầu #"))
        method, path, _, body = stack.service.received[-1]
        self.assertEqual((method, path, json.loads(body)), ("POST", "/hook?edited=1", {"order": 43}))
        self.assertEqual(self.text_of("#d-req-line"), "POST /hook?edited=1 HTTP/1.1")

        driver.find_element(By.ID, "d-close").click()
        self.assertFalse(driver.find_element(By.ID, "detail").is_displayed())

    def test_2_foreign_origin_cannot_replay(self):
        stack, driver, wait = self.stack, self.driver, self.wait
        stack.public("/hook", "POST", b'{"a":1}', {"Content-Type": "application/json"})
        stack.wait_json("/api/requests", lambda j: j["total"] >= 1)
        before = stack.json("/api/requests")
        reached = len(stack.service.received)

        site = ForeignSite(stack.inspector)
        try:
            driver.get(site.url)
            wait.until(lambda d: d.execute_script("return window.outcomes && window.outcomes.form") == "sent")
            outcomes = driver.execute_script("return window.outcomes")
            # The form's answer lands in the frame; wait for it before counting.
            wait.until(lambda d: d.execute_script(
                "try { return frames[0].document.readyState } catch (e) { return 'cross-origin' }") == "cross-origin")
        finally:
            site.close()
        self.assertEqual(outcomes["withHeader"], "blocked", "the preflight is never granted")
        self.assertEqual(outcomes["simple"], "opaque")
        self.assertEqual(outcomes["clear"], "blocked", "a DELETE needs a preflight too")
        after = stack.json("/api/requests")
        self.assertEqual(after["total"], before["total"])
        self.assertFalse(any("replay_of" in i for i in after["items"] if i["id"] > before["items"][0]["id"]))
        self.assertEqual(len(stack.service.received), reached, "nothing reached the local service")

    def shown_paths(self):
        """The paths of the rows shown (none for the empty row), read in one go."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#rows td.path')).map((td) => td.title)")

    def type_filter(self, text):
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.BACKSPACE)
        if text:
            box.send_keys(text)

    def test_3_search_har_layout_and_clear(self):
        stack, driver, wait = self.stack, self.driver, self.wait
        long_path = "/reports/" + "segment-" * 40 + "end?from=2027-01-01&to=2027-12-31"
        for path in ["/shop/alpha", "/shop/beta", "/missing/page", long_path]:
            stack.public(path)
        stack.wait_json("/api/requests", lambda j: any(i["path"] == long_path for i in j["items"]))
        driver.set_window_size(1500, 950)
        driver.get(stack.inspector + "/")
        wait.until(lambda d: long_path in self.shown_paths())

        # Typing filters as it goes, by the API's rules; the filter holds
        # across the refresh, which brings in new matches only.
        self.type_filter("beta")
        wait.until(lambda d: self.shown_paths() == ["/shop/beta"])
        stack.public("/shop/alpha?later=1")
        stack.public("/shop/beta?later=1")
        wait.until(lambda d: self.shown_paths() == ["/shop/beta?later=1", "/shop/beta"])
        self.assertEqual(driver.find_element(By.ID, "filter").get_attribute("type"), "search")
        self.type_filter("status:4xx")
        wait.until(lambda d: self.shown_paths() == ["/missing/page"])
        self.type_filter("nothing-has-this")
        wait.until(lambda d: self.text_of("#rows") == "Không có yêu cầu nào khớp bộ lọc.")
        self.type_filter("status:abc")
        wait.until(lambda d: self.text_of("#filter-msg").startswith("status phải là"))

        # The HAR link exports what the filter shows.
        self.type_filter("method:GET path:/shop/")
        wait.until(lambda d: len(self.shown_paths()) == 4 and self.text_of("#filter-msg") == "")
        href = driver.find_element(By.ID, "har").get_attribute("href")
        self.assertTrue(href.endswith("/api/requests.har?method=GET&path=%2Fshop%2F"), href)
        har = driver.execute_async_script(
            "const done = arguments[1]; fetch(arguments[0]).then((r) => r.json()).then(done, (e) => done(String(e)))",
            href)
        self.assertEqual(har["log"]["version"], "1.2")
        urls = [e["request"]["url"] for e in har["log"]["entries"]]
        self.assertEqual(urls, [stack.public_url + p for p in reversed(self.shown_paths())], "oldest first")

        # With the detail pane open the path keeps a readable column, cut with
        # an ellipsis; the tooltip and the pane carry it whole.
        self.type_filter("")
        wait.until(lambda d: self.shown_paths() == [i["path"] for i in stack.json("/api/requests")["items"]])
        long_id = next(i["id"] for i in stack.json("/api/requests")["items"] if i["path"] == long_path)
        self.click_row(long_id)
        wait.until(lambda d: self.text_of("#d-path") == long_path)
        for width in (1500, 1000):
            driver.set_window_size(width, 950)
            cell = driver.execute_script(
                "const td = Array.from(document.querySelectorAll('#rows td.path')).find((c) => c.title === arguments[0]);"
                "return { width: td.getBoundingClientRect().width, scroll: td.scrollWidth, client: td.clientWidth,"
                " pane: document.getElementById('detail').getBoundingClientRect().width,"
                " height: td.getBoundingClientRect().height,"
                " method: td.previousElementSibling.getBoundingClientRect().height };", long_path)
            self.assertGreaterEqual(cell["width"], 100, (width, cell))
            self.assertGreater(cell["pane"], 300, (width, cell))
            self.assertGreater(cell["scroll"], cell["client"], "the long path is cut, not wrapped")
            self.assertEqual(cell["height"], cell["method"], "one line, like its neighbours")
            if width == 1500:
                driver.save_screenshot(os.path.join(OUT, "inspector-layout.png"))

        # "Xoá" empties the list (and the store) and closes the pane.
        driver.find_element(By.ID, "clear").click()
        wait.until(lambda d: self.text_of("#rows") == "Chưa có yêu cầu HTTP nào...")
        self.assertFalse(driver.find_element(By.ID, "detail").is_displayed())
        self.assertEqual(stack.json("/api/requests")["total"], 0)
        stack.public("/shop/after-clear")
        wait.until(lambda d: self.shown_paths() == ["/shop/after-clear"])

    def test_4_every_resource_of_a_keep_alive_page_is_listed(self):
        stack, driver, wait = self.stack, self.driver, self.wait
        images = ["/site/img%d.svg" % i for i in range(10)]
        svg = b'<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"></svg>'
        page = ("<!DOCTYPE html><html><head><link rel='icon' href='/site/icon.svg'>"
                "<link rel='stylesheet' href='/site/style.css'></head><body>%s"
                "<script src='/site/app.js'></script></body></html>"
                % "".join("<img src='%s'>" % i for i in images)).encode()
        script = b"fetch('/site/data.json').then(r => r.json()).then(j => { window.done = j.ok; });"
        assets = {"/site/": ("text/html", page), "/site/style.css": ("text/css", b"body{margin:0}"),
                  "/site/app.js": ("text/javascript", script), "/site/data.json": ("application/json", b'{"ok":1}'),
                  "/site/icon.svg": ("image/svg+xml", svg)}
        assets.update({i: ("image/svg+xml", svg) for i in images})
        plain = stack.service.answer

        def answer(method, path, body):
            if path in assets:
                kind, payload = assets[path]
                return 200, [("Content-Type", kind), ("Cache-Control", "no-store")], payload
            return plain(method, path, body)
        stack.service.answer = answer
        self.addCleanup(setattr, stack.service, "answer", plain)
        before = len(stack.service.received)

        driver.get(stack.public_url + "/site/")
        wait.until(lambda d: d.execute_script("return window.done === 1 && document.readyState === 'complete'"))
        served = [r[1] for r in stack.service.received[before:]]
        self.assertTrue(set(assets) <= set(served), served)
        connections = set(stack.service.peers[before:])
        self.assertLess(len(connections), len(served), "the browser reused its connections")
        listed = stack.wait_json("/api/requests", lambda j: set(assets) <= {i["path"] for i in j["items"]})
        paths = [i["path"] for i in listed["items"] if i["path"] in assets]
        self.assertEqual(sorted(paths), sorted(served_path for served_path in served if served_path in assets))


def main():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(p)]
    if webdriver is None or missing:
        print("skipped: Chromium, chromedriver or Selenium is not installed", missing)
        return SKIP
    os.makedirs(OUT, exist_ok=True)
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
