#!/usr/bin/python3
"""Opens a web archive made by neb-export in headless Chromium from file://
and checks it as a reader would use it: the count and the chart, a month,
a search and its result, a hostile message that must run nothing, the
console, a phone's width and the dark scheme. Saves screenshots for a person.

usage: web_archive_test.py NEB_EXPORT WORK_DIR
"""
import os
import shutil
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

HOSTILE_BODY = (b'<script>window.pwned = 1</script>\r\n'
                b'"><img src=x onerror="window.pwned = 2">\r\n'
                b'<a href="javascript:window.pwned = 3">click me</a>\r\n')
WORD = "zanzibar"


def message(date, sender, subject, body, marked=False):
    return (b"Date:  " + date + b"\r\nFrom:" + (b"!`" if marked else b"  ") + sender +
            b"\r\nSubj:  " + subject + b"\r\n\r\n" + body + b"\r\n")


def archive():
    """(bytes, messages per month, subjects of the bodies holding WORD)."""
    parts, months, holders = [], {"1994-01": 0, "1994-02": 0, "1994-04": 0}, []
    filler = [b"modem", b"settings", b"library", b"forum", b"upload", b"printer"]
    for i in range(24):
        month = ["Jan", "Feb", "Apr"][i % 3]
        key = {"Jan": "1994-01", "Feb": "1994-02", "Apr": "1994-04"}[month]
        months[key] += 1
        subject = b"Topic %d" % (i % 5) if i % 2 else b"Re: Topic %d" % (i % 5)
        body = b" ".join(filler[(i + k) % 6] for k in range(8)) + b"\r\n"
        if i in (2, 9, 16):
            body += [b"A trip to zanzibar.", b"ZANZIBAR, again", b"Was it Zanzibar?"][(i - 2) // 7]
            body += b"\r\n"
            holders.append(subject.decode())
        if i == 5:
            body += b"zanzibari and zanzibar2 are other words\r\n"
        if i == 7:
            body += b"Caf\x82 \x9c5 \xc9\xcd\xcd\xbb \x01\r\n" + b"wide " * 60 + b"\r\n"
        parts.append(message(b"%02d-%s-94 1%d:00 EST" % (1 + i, month.encode(), i % 10),
                             b"Ann Lee [71234,%d]" % (500 + i % 3), subject, body, marked=i == 4))
    parts.append(message(b"20-Feb-94 10:00", b'"><b>Mallory</b> [INTERNET:m@example.com]',
                         b"<script>window.pwned = 4</script>", HOSTILE_BODY))
    months["1994-02"] += 1
    return b"".join(parts) + b"\x1a", months, holders


def browser(out_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    options.add_argument("--window-size=1100,900")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service("/usr/bin/chromedriver", log_output=os.path.join(out_dir, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


class Check:
    def __init__(self):
        self.failures = []

    def that(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok


def wait_for(condition, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def console_errors(driver):
    return [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


# Every element that is wider than its box, outside <pre> blocks.
SIDEWAYS = """
const out = [];
for (const el of document.querySelectorAll('body *')) {
  if (el.closest('pre') || el.scrollWidth === undefined || el.clientWidth === 0) continue;
  if (el.scrollWidth > el.clientWidth + 1) out.push(el.tagName + '.' + el.className);
}
if (document.documentElement.scrollWidth > window.innerWidth) out.push('page');
return out;
"""
PRE_SCROLLS = "return [...document.querySelectorAll('pre')].some(p => p.scrollWidth > p.clientWidth);"
BACKGROUND = "return getComputedStyle(document.body).backgroundColor;"


def brightness(css):
    r, g, b = [int(float(v)) for v in css[css.index("(") + 1:css.index(")")].split(",")[:3]]
    return (r * 299 + g * 587 + b * 114) / 1000 / 255


def main():
    neb_export, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    data, months, holders = archive()
    with open(os.path.join(work, "club.mes"), "wb") as f:
        f.write(data)
    result = subprocess.run([neb_export, "--format=html", "club"], cwd=work, capture_output=True)
    if result.returncode != 0:
        print("neb-export failed:", result.stderr.decode())
        return 1
    site = os.path.join(work, "club-html")
    url = "file://" + site + "/"
    check = Check()
    driver = browser(work)
    try:
        driver.get(url + "index.html")
        summary = driver.find_element(By.ID, "summary").text
        total = sum(months.values())
        check.that(summary == "%d messages from 1994-01-01 to 1994-04-24." % total,
                   "summary: %r" % summary)
        bars = driver.find_elements(By.CSS_SELECTOR, "svg.chart a")
        check.that(sorted(b.get_dom_attribute("href") for b in bars) ==
                   [m + ".html" for m in sorted(months)], "chart bars %d" % len(bars))
        heights = [float(r.get_attribute("height")) for r in driver.find_elements(By.CSS_SELECTOR, "svg.chart rect")]
        check.that(max(heights) == 100 and min(heights) > 0, "bar heights %r" % heights)
        driver.save_screenshot(os.path.join(os.path.dirname(work), "web-archive-index.png"))
        check.that(not console_errors(driver), "console on the index")

        # A month from the list of months.
        driver.find_element(By.LINK_TEXT, "Feb").click()
        wait_for(lambda: driver.current_url.endswith("1994-02.html"))
        rows = driver.find_elements(By.CSS_SELECTOR, "table.list tbody tr")
        articles = driver.find_elements(By.CSS_SELECTOR, "article.msg")
        check.that(len(rows) == months["1994-02"] and len(articles) == months["1994-02"],
                   "February shows %d rows, %d messages" % (len(rows), len(articles)))

        # The hostile message shows as text and runs nothing.
        bodies = " ".join(p.get_attribute("textContent") for p in driver.find_elements(By.CSS_SELECTOR, "pre.body"))
        check.that(HOSTILE_BODY.decode().replace("\r\n", "\n") in bodies, "hostile body shown as text")
        check.that("<script>window.pwned = 4</script>" in driver.find_element(By.TAG_NAME, "main").text,
                   "hostile subject shown as text")
        check.that(driver.execute_script("return window.pwned === undefined && document.images.length === 0 && "
                                         "!document.querySelector('a[href^=\"javascript:\"], main b')"),
                   "the hostile message ran or made elements")
        check.that(not console_errors(driver), "console on a month page")

        # A search for a word in three bodies, then a click on a result.
        driver.get(url + "index.html")
        box = driver.find_element(By.ID, "q")
        box.send_keys(WORD)
        items = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#results li"))
        wait_for(lambda: driver.find_element(By.ID, "found").text.startswith("3 "))
        items = driver.find_elements(By.CSS_SELECTOR, "#results li")
        subjects = sorted(li.find_element(By.CSS_SELECTOR, ".subj").text for li in items)
        check.that(subjects == sorted(holders), "search found %r, expected %r" % (subjects, holders))
        if items:
            items[0].find_element(By.TAG_NAME, "a").click()
            wait_for(lambda: "#m" in driver.current_url)
            anchor = driver.current_url.split("#", 1)[1]
            text = driver.find_element(By.ID, anchor).find_element(By.CSS_SELECTOR, "pre.body").text
            check.that(WORD in text.lower(), "the result's message shows %r" % text[:80])
            check.that(driver.execute_script("return window.pwned === undefined"), "a script ran")
        check.that(not console_errors(driver), "console after the search")

        # The code page 437 text, at a phone's width and in both schemes.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        for page in ("index.html", "1994-02.html", "conversations.html", "senders.html"):
            driver.get(url + page)
            wide = driver.execute_script(SIDEWAYS)
            check.that(not wide, "%s at 360 px: %r scroll sideways" % (page, wide))
        check.that(driver.execute_script("return innerWidth") == 360, "the phone width took")
        driver.get(url + "1994-02.html")
        check.that(driver.execute_script(PRE_SCROLLS), "the wide line's <pre> does not scroll")
        check.that("Caf\u00e9 \u00a35 \u2554\u2550\u2550\u2557 \u263a" in driver.find_element(By.TAG_NAME, "main").text,
                   "code page 437 text")
        light = brightness(driver.execute_script(BACKGROUND))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = brightness(driver.execute_script(BACKGROUND))
        check.that(light > 0.8 and dark < 0.2, "background brightness light %.2f, dark %.2f" % (light, dark))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.set_window_size(1100, 900)
        driver.get(url + "1994-01.html")
        target = driver.find_elements(By.CSS_SELECTOR, "article.msg")[2]
        driver.execute_script("arguments[0].scrollIntoView()", target)
        driver.save_screenshot(os.path.join(os.path.dirname(work), "web-archive-message.png"))
        check.that(not console_errors(driver), "console at the end")
    finally:
        driver.quit()
    for failure in check.failures:
        print("FAILED:", failure)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
