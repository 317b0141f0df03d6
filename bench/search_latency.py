#!/usr/bin/python3
"""Search latency of a web archive in headless Chromium: for each word, a
fresh page of the archive from file://, the word typed, and the time from
the last keystroke to the first results shown, as the page measures it
(data-search-ms). Prints each word's time and the median.

usage: search_latency.py ARCHIVE_FOLDER [WORD...]
"""
import os
import statistics
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

# Words of bench/gen_archive's archive, each in a large share of its messages.
WORDS = ["modem", "library", "conference", "registration", "thanks",
         "schedule", "review", "driver", "carter", "sysop"]


def main():
    site = os.path.abspath(sys.argv[1])
    words = sys.argv[2:] or WORDS
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    times = []
    try:
        for word in words:
            driver.get("file://" + site + "/index.html")
            box = driver.find_element(By.ID, "q")
            box.send_keys(word)
            end = time.time() + 30
            ms = None
            while time.time() < end and ms is None:
                ms = driver.execute_script("return document.documentElement.getAttribute('data-search-ms')")
                time.sleep(0.01)
            found = driver.find_element(By.ID, "found").text
            print("%-14s %6s ms  (%s)" % (word, ms, found))
            times.append(float(ms) if ms is not None else float("inf"))
    finally:
        driver.quit()
    print("search: median %.0f ms over %d words (target 300 ms)" % (statistics.median(times), len(times)))


if __name__ == "__main__":
    main()
