#!/usr/bin/env python3
"""The --gallery page in a real browser: headless Chromium, driven through
chromedriver (tests/browser/webdriver.py).

    gallery_test.py PELORIN MAKE_ARCHIVES SAMPLE [--screenshot PNG]

Extracts the sample, an archive of hostile names and one of 100,000
entries, each with --gallery, opens each page and drives it as a person
would: the grid, the kinds, the search, the sorts, the viewer, the
address, the keyboard, the theme and a narrow screen. Exits 77 (skipped)
where no Chromium or chromedriver is installed."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import webdriver  # noqa: E402

SKIPPED = 77
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def url_of(path):
    return "file://" + urllib.parse.quote(str(Path(path).resolve()))


def gallery(pelorin, work, archive, *options):
    page = work / "gallery.html"
    run = subprocess.run([pelorin, "--gallery", str(page), "-o", "out", *options, str(archive)],
                         cwd=work, capture_output=True)
    return run, page


def console_errors(browser):
    return [m["message"] for m in browser.logs() if m.get("level") == "SEVERE"]


# Waits for the page's script to have drawn the grid.
READY = "return document.body.dataset.ready === 'true';"
# The names of the tiles drawn, in their order on the page.
TILES = """
return [...document.querySelectorAll('.tile')]
  .sort((a, b) => a.dataset.position - b.dataset.position)
  .map(t => t.querySelector('.name').textContent);"""
# Once drawn: the tiles' names after the search box is given arguments[0].
SEARCH = """
const box = document.getElementById('search');
box.value = arguments[0];
box.dispatchEvent(new Event('input'));
return new Promise(done => requestAnimationFrame(() => done([...document.querySelectorAll('.tile')]
  .sort((a, b) => a.dataset.position - b.dataset.position).map(t => t.querySelector('.name').textContent))));"""
KIND_COUNTS = "return [...document.querySelectorAll('#kinds label')].map(l => l.textContent);"
SHOWN = "return document.getElementById('shown').textContent;"
# The viewer: whether it is open, its position, and its details by term.
VIEWER = """
const viewer = document.getElementById('viewer');
if (!viewer.open) return null;
const details = {};
for (const dt of viewer.querySelectorAll('dt')) {
  const dd = dt.nextElementSibling;
  details[dt.textContent] = details[dt.textContent] ? details[dt.textContent] + '\\n' + dd.textContent : dd.textContent;
}
const open = document.getElementById('viewer-open');
return { position: document.getElementById('viewer-position').textContent, details,
  open: open.hidden ? null : open.getAttribute('href'),
  image: (viewer.querySelector('#stage img') || {}).src || null,
  audio: viewer.querySelectorAll('#stage audio').length };"""
STATE = """
return { q: document.getElementById('search').value,
  kind: document.querySelector('#kinds input:checked').value,
  sort: document.getElementById('sort').value, hash: decodeURIComponent(location.hash) };"""
ACTIVE = """
const a = document.activeElement;
return { id: a.id, tile: a.classList.contains('tile') ? a.querySelector('.name').textContent : null,
  kind: a.name === 'kind' ? a.value : null,
  outline: getComputedStyle(a.name === 'kind' ? a.parentElement : a).outlineStyle };"""
# Chooses a kind or a sort as a click or a keyboard would.
CHOOSE_KIND = "document.getElementById('kind-' + arguments[0]).click();"
CHOOSE_SORT = """
const sort = document.getElementById('sort');
sort.value = arguments[0];
sort.dispatchEvent(new Event('change'));"""
# The viewer's state once it shows the entry named arguments[0].
VIEWER_OF = VIEWER.replace("if (!viewer.open) return null;",
                           "if (!viewer.open) return null;\n"
                           "const shown = [...viewer.querySelectorAll('dt')].find(dt => dt.textContent === 'Name');\n"
                           "if (!shown || shown.nextElementSibling.textContent !== arguments[0]) return null;")
assert VIEWER_OF != VIEWER

CLICK_TILE = """
const tile = [...document.querySelectorAll('.tile')].find(t => t.querySelector('.name').textContent === arguments[0]);
tile.click();"""

SAMPLE_NAMES = ["readme.txt", "bg/sky.png", "script/start.txt", "\u8868/\u30bd\u30d5\u30c8.txt", "empty.dat",
                "cg/title.png", "cg/title_m.bmp"]


def eventually(browser, script, timeout=10):
    """What `script` returns once it is true, or None if it never is."""
    try:
        return browser.wait_for(script, timeout)
    except TimeoutError:
        return None


def wait_frame(browser):
    browser.run("return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")


def grid_checks(browser):
    """As many columns as fit; each picture decodes, scaled to its tile."""
    layout = browser.run("""
const grid = document.getElementById('grid');
const tiles = [...document.querySelectorAll('.tile')].map(t => t.getBoundingClientRect());
const lefts = [...new Set(tiles.map(r => r.left))].sort((a, b) => a - b);
return { width: grid.clientWidth, lefts, right: Math.max(...tiles.map(r => r.right)),
  tops: [...new Set(tiles.map(r => r.top))].length };""")
    columns = len(layout["lefts"])
    check(columns == (layout["width"] - 10) // 168 and columns >= 5,
          f"sample: as many columns as fit the window ({columns} in {layout['width']} px)")
    check(layout["width"] - layout["right"] < 30, f"sample: the columns fill the window's width {layout}")
    check(layout["tops"] == 2, f"sample: 7 tiles in two rows ({layout['tops']})")
    pictures = browser.wait_for("""
const imgs = [...document.querySelectorAll('.tile img')];
if (!imgs.every(i => i.complete)) return null;
return imgs.map(i => [i.getAttribute('src'), i.naturalWidth, i.getBoundingClientRect().width]);""", 30)
    check([p[0] for p in pictures] == ["out/bg/sky.png", "out/cg/title.png", "out/cg/title_m.bmp"],
          f"sample: the three pictures in tiles {pictures}")
    check(all(natural > 0 and shown > natural for _, natural, shown in pictures),
          f"sample: every picture decodes and is scaled to its tile {pictures}")
    lines = browser.run("return [...document.querySelectorAll('.tile .line')].map(l => l.textContent);")
    check(lines == ["A sample archive for pelorin.", "scene start", "Shift-JIS name"],
          f"sample: text tiles show their first line {lines}")
    kinds = browser.run("return [...document.querySelectorAll('.tile .kind')].map(l => l.textContent);")
    check(kinds == ["file"], f"sample: a file of no known kind says so {kinds}")


def search_checks(browser):
    check(browser.run(KIND_COUNTS) == ["All7", "Pictures3", "Sounds0", "Text3", "Other1"],
          f"sample: the kinds with their counts {browser.run(KIND_COUNTS)}")
    check(browser.run(SHOWN) == "7 of 7 shown", f"sample: the count shown {browser.run(SHOWN)}")
    # Typed, a key at a time: each keystroke searches.
    browser.click("#search")
    browser.keys("S")
    wait_frame(browser)
    check(browser.run(TILES) == ["bg/sky.png", "script/start.txt"],
          f"sample: 'S' typed finds the names with an 's' in them {browser.run(TILES)}")
    browser.keys("T")
    wait_frame(browser)
    check(browser.run(TILES) == ["script/start.txt"], f"sample: then 'ST' {browser.run(TILES)}")
    browser.run(SEARCH, "TITL")
    check(browser.run(SHOWN) == "2 of 7 shown", f"sample: the count of matches {browser.run(SHOWN)}")
    check(browser.run(KIND_COUNTS) == ["All2", "Pictures2", "Sounds0", "Text0", "Other0"],
          f"sample: the kinds count what the search finds {browser.run(KIND_COUNTS)}")
    for text, names in [
        ("cg bmp", ["cg/title_m.bmp"]),            # every word must match
        ("bmp cg", ["cg/title_m.bmp"]),            # in any order
        ("  Sky  ", ["bg/sky.png"]),
        ("cg\\t", ["cg/title.png", "cg/title_m.bmp"]),  # '\' is '/'
        ("cg zzz", []),
        ("\u30bd\u30d5", ["\u8868/\u30bd\u30d5\u30c8.txt"]),
        ("**.txt", ["readme.txt", "script/start.txt", "\u8868/\u30bd\u30d5\u30c8.txt"]),  # a pattern, as -i
        ("*.txt", ["readme.txt", "script/start.txt", "\u8868/\u30bd\u30d5\u30c8.txt"]),  # no '/': at any depth
        ("/*.txt", ["readme.txt"]),                # from the top
        ("s*/*.txt", ["script/start.txt"]),        # with a '/': from the top
        ("cg\\*.bmp", ["cg/title_m.bmp"]),
        ("**/title*", ["cg/title.png", "cg/title_m.bmp"]),
        ("**/readme.txt", ["readme.txt"]),
        ("?g", ["bg/sky.png", "cg/title.png", "cg/title_m.bmp"]),  # a directory brings all below it
        ("s?ript/", ["script/start.txt"]),
        ("readme.tx?/", []),                       # only a directory
        ("", SAMPLE_NAMES),
    ]:
        got = browser.run(SEARCH, text)
        check(got == names, f"sample: search {text!r} finds {names} (got {got})")


def sort_and_kind_checks(browser):
    for sort, names in [
        ("name", ["bg/sky.png", "cg/title_m.bmp", "cg/title.png", "empty.dat", "readme.txt", "script/start.txt",
                  "\u8868/\u30bd\u30d5\u30c8.txt"]),
        ("size", ["bg/sky.png", "cg/title.png", "cg/title_m.bmp", "readme.txt", "\u8868/\u30bd\u30d5\u30c8.txt",
                  "script/start.txt", "empty.dat"]),
        ("kind", ["bg/sky.png", "cg/title_m.bmp", "cg/title.png", "readme.txt", "script/start.txt",
                  "\u8868/\u30bd\u30d5\u30c8.txt", "empty.dat"]),
        ("archive", SAMPLE_NAMES),
    ]:
        browser.run(CHOOSE_SORT, sort)
        wait_frame(browser)
        check(browser.run(TILES) == names, f"sample: sorted by {sort} {browser.run(TILES)}")
    for kind, names in [("picture", ["bg/sky.png", "cg/title.png", "cg/title_m.bmp"]), ("sound", []),
                        ("text", ["readme.txt", "script/start.txt", "\u8868/\u30bd\u30d5\u30c8.txt"]),
                        ("other", ["empty.dat"]), ("all", SAMPLE_NAMES)]:
        browser.run(CHOOSE_KIND, kind)
        wait_frame(browser)
        check(browser.run(TILES) == names, f"sample: the kind {kind} {browser.run(TILES)}")
    browser.run(CHOOSE_KIND, "text")
    check(browser.run(SEARCH, "s") == ["script/start.txt"] and browser.run(SHOWN) == "1 of 7 shown",
          "sample: a kind and a search together")
    browser.run(SEARCH, "")
    browser.run(CHOOSE_KIND, "all")


def viewer_checks(browser):
    browser.run(CLICK_TILE, "bg/sky.png")
    viewer = browser.wait_for(VIEWER)
    check(viewer["position"] == "2 of 7", f"sample: a click opens the viewer on the tile {viewer['position']}")
    details = viewer["details"]
    check(details.get("Name") == "bg/sky.png" and details.get("Size") == "2,396 bytes" and
          details.get("Offset") == "76" and details.get("Repaired", "").startswith("yes") and
          details.get("Split") == "no" and details.get("Kind") == "picture, png (signature repaired)" and
          details.get("Entry") == "#1 bg\\sky.ykg",
          f"sample: the viewer shows name, size, kind, offset, repaired and split {details}")
    check(viewer["image"].endswith("/out/bg/sky.png") and viewer["open"] == "out/bg/sky.png",
          f"sample: the picture, and a link that opens it {viewer}")
    size = "return [document.getElementById('viewer-image').getBoundingClientRect().width," \
           " document.getElementById('viewer-image').naturalWidth];"
    shown, natural = browser.wait_for("const i = document.getElementById('viewer-image');"
                                      "return i.complete && i.naturalWidth && [i.getBoundingClientRect().width, i.naturalWidth];")
    check(shown > natural * 2, f"sample: the picture fits the window ({shown} px of {natural})")
    browser.click("#viewer-size")
    shown, natural = browser.wait_for("const i = document.getElementById('viewer-image');"
                                      "return i.complete && i.naturalWidth && [i.getBoundingClientRect().width, i.naturalWidth];")
    check(shown == natural, f"sample: then at its actual size ({shown} px of {natural})")
    browser.click("#viewer-size")
    browser.keys("ArrowRight")
    viewer = browser.run(VIEWER)
    check(viewer["position"] == "3 of 7" and viewer["details"]["Name"] == "script/start.txt",
          f"sample: the right arrow shows the next {viewer['position']}")
    check(browser.run("return document.querySelector('#stage .line').textContent;") == "scene start",
          "sample: a text shows its first line in the viewer")
    browser.keys("ArrowLeft", "ArrowLeft", "ArrowLeft")
    viewer = browser.run(VIEWER)
    check(viewer["position"] == "1 of 7" and viewer["details"]["Name"] == "readme.txt",
          f"sample: the left arrow walks back, and stops at the first {viewer['position']}")
    browser.click("#viewer-next")
    check(browser.run(VIEWER)["details"]["Name"] == "bg/sky.png", "sample: the next button")
    browser.click("#viewer-previous")
    check(browser.run(VIEWER)["details"]["Name"] == "readme.txt", "sample: the previous button")
    browser.keys("Escape")
    check(browser.run(VIEWER) is None, "sample: Esc closes the viewer")
    # (The focus goes back once the dialog has let it go: a moment later.)
    back = eventually(browser, "return document.activeElement.classList.contains('tile') &&"
                               " document.activeElement.querySelector('.name').textContent;")
    check(back == "readme.txt", f"sample: the focus is back on the tile it showed ({back})")
    # Over the list as filtered and sorted.
    browser.run(CHOOSE_KIND, "picture")
    browser.run(CHOOSE_SORT, "size")
    browser.run(CLICK_TILE, "bg/sky.png")
    names = [browser.run(VIEWER)["details"]["Name"]]
    for _ in range(3):
        browser.keys("ArrowRight")
        names.append(browser.run(VIEWER)["details"]["Name"])
    check(names == ["bg/sky.png", "cg/title.png", "cg/title_m.bmp", "cg/title_m.bmp"],
          f"sample: the arrows walk the filtered, sorted list {names}")
    viewer = browser.run(VIEWER)
    check(viewer["position"] == "3 of 3" and viewer["details"]["Split"].startswith("yes: image 2 of the 2") and
          viewer["details"]["Repaired"] == "no", f"sample: a container's second image {viewer}")


def address_checks(browser, url):
    state = browser.run(STATE)
    check(state["hash"] == "#kind=picture&sort=size&open=cg/title_m.bmp",
          f"sample: the address holds the kind, the sort and the file open {state['hash']}")
    browser.refresh()
    browser.wait_for(READY)
    viewer = browser.run(VIEWER)
    check(browser.run(STATE) == state and viewer is not None and viewer["details"]["Name"] == "cg/title_m.bmp" and
          viewer["position"] == "3 of 3", f"sample: a reload keeps all of it {browser.run(STATE)} {viewer}")
    browser.keys("Escape")
    check(browser.run(VIEWER) is None and browser.run(STATE)["hash"] == "#kind=picture&sort=size",
          "sample: closing the viewer takes the file out of the address")
    browser.back()
    viewer = browser.wait_for(VIEWER)
    check(viewer["details"]["Name"] == "cg/title_m.bmp", "sample: back opens the viewer again")
    browser.back()  # before it was opened
    check(browser.wait_for("return !document.getElementById('viewer').open;") and
          browser.run(STATE)["sort"] == "size", f"sample: back again closes it {browser.run(STATE)}")
    browser.back()  # before the sort
    check(browser.wait_for("return document.getElementById('sort').value === 'archive';") and
          browser.run(TILES) == ["bg/sky.png", "cg/title.png", "cg/title_m.bmp"],
          f"sample: back again undoes the sort {browser.run(TILES)}")
    browser.forward()
    check(browser.wait_for("return document.getElementById('sort').value === 'size';") is True,
          "sample: forward sorts again")
    # A link to one picture, shared.
    browser.open("about:blank")
    browser.open(url + "#q=sky&open=bg%2Fsky.png")
    browser.wait_for(READY)
    viewer = browser.run(VIEWER)
    check(browser.run(TILES) == ["bg/sky.png"] and viewer is not None and viewer["details"]["Name"] == "bg/sky.png"
          and viewer["position"] == "1 of 1", f"sample: a link to one picture opens it {viewer}")
    browser.open("about:blank")
    browser.open(url + "#open=nothing&kind=bogus&sort=bogus")
    browser.wait_for(READY)
    check(browser.run(VIEWER) is None and browser.run(TILES) == SAMPLE_NAMES,
          "sample: an address of nothing there shows everything")


def keyboard_checks(browser, url):
    browser.open("about:blank")
    browser.open(url)
    browser.wait_for(READY)
    browser.run("document.activeElement.blur();")
    seen = []
    for _ in range(4):
        browser.keys("Tab")
        seen.append(browser.run(ACTIVE))
    check([a["id"] for a in seen[:2]] == ["search", "kind-all"] and seen[2]["id"] == "sort" and
          seen[3]["tile"] == "readme.txt",
          f"sample: Tab reaches the search, the kinds, the sort and the grid {[(a['id'], a['tile']) for a in seen]}")
    check(all(a["outline"] not in ("none", "") for a in seen), f"sample: the focus is visible {seen}")
    browser.keys("ArrowRight", "ArrowRight", "ArrowDown")
    active = browser.run(ACTIVE)
    check(active["tile"] == "cg/title_m.bmp", f"sample: the arrows move through the grid {active}")
    browser.keys("ArrowLeft", "Enter")
    viewer = browser.wait_for(VIEWER)
    check(viewer["details"]["Name"] == "cg/title.png", f"sample: Enter opens the tile {viewer['details']}")
    browser.keys("Escape")
    check(eventually(browser, "return document.activeElement.classList.contains('tile') &&"
                              " document.activeElement.querySelector('.name').textContent;") == "cg/title.png",
          "sample: after Esc the focus is on the tile again")
    browser.run("document.getElementById('search').focus();")
    browser.keys("Tab", "ArrowRight")
    # The grid is drawn again in a frame of its own after the choice.
    first = eventually(browser, "const t = (() => {" + TILES + "})(); return t[0] === 'bg/sky.png' && t[0];")
    check(browser.run(ACTIVE)["kind"] == "picture" and first == "bg/sky.png",
          f"sample: the arrows choose a kind {browser.run(ACTIVE)} {browser.run(TILES)[:3]}")
    browser.keys("/")
    check(browser.run(ACTIVE)["id"] == "search", "sample: '/' goes to the search")


def screen_checks(browser):
    light = browser.run("return getComputedStyle(document.body).backgroundColor;")
    browser.devtools("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    dark = browser.run("return [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color];")
    browser.devtools("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
    check(light == "rgb(250, 250, 250)" and dark == ["rgb(24, 24, 27)", "rgb(236, 236, 240)"],
          f"sample: light and dark as the system is ({light}, {dark})")
    browser.devtools("Emulation.setDeviceMetricsOverride", {"width": 360, "height": 740, "deviceScaleFactor": 1,
                                                            "mobile": True})
    wait_frame(browser)
    narrow = browser.run("""
const inside = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return r.left >= 0 && r.right <= 360 && r.width > 0; };
const lefts = new Set([...document.querySelectorAll('.tile')].map(t => t.getBoundingClientRect().left));
return { overflow: document.documentElement.scrollWidth, columns: lefts.size,
  controls: ['search', 'kinds', 'sort', 'shown', 'title'].every(inside) };""")
    check(narrow == {"overflow": 360, "columns": 2, "controls": True},
          f"sample: at 360 px, two columns and every control in view, nothing wider {narrow}")
    browser.run(CLICK_TILE, "bg/sky.png")
    fits = browser.run("""
const r = document.getElementById('viewer-image').getBoundingClientRect();
const bar = [...document.querySelectorAll('#viewer-bar > *')].filter(b => !b.hidden).map(b => b.getBoundingClientRect());
return r.right <= 360 && bar.every(b => b.right <= 360 && b.width > 0);""")
    check(fits is True, "sample: at 360 px the viewer and its buttons fit")
    browser.keys("Escape")
    browser.devtools("Emulation.clearDeviceMetricsOverride", {})


def sample_page(browser, pelorin, make_archives, sample, work, screenshot):
    archive = work / "sample.ykc"
    shutil.copy(sample, archive)
    run, page = gallery(pelorin, work, "sample.ykc")
    check(run.returncode == 0 and run.stderr == b"", f"sample: pelorin --gallery exits 0 quietly {run}")
    url = url_of(page)
    browser.open(url)
    browser.wait_for(READY)
    check(browser.run(TILES) == SAMPLE_NAMES, f"sample: a tile for each of the 7 files {browser.run(TILES)}")
    grid_checks(browser)
    if screenshot:
        browser.screenshot(screenshot)
    search_checks(browser)
    sort_and_kind_checks(browser)
    viewer_checks(browser)
    address_checks(browser, url)
    keyboard_checks(browser, url)
    screen_checks(browser)
    same_matcher(browser, make_archives)
    errors = console_errors(browser)
    check(errors == [], f"sample: no console errors {errors}")


def same_matcher(browser, make_archives):
    """The page's filter against -i's matcher, over seeded random patterns
    and paths (PELORIN_RANDOM_CASES of them, 2000 unless set)."""
    count = int(os.environ.get("PELORIN_RANDOM_CASES") or 2000)
    cases = json.loads(subprocess.run([make_archives, "--globs", "24", str(count)], check=True,
                                      capture_output=True).stdout)
    wrong = browser.run("return arguments[0].filter(([p, s, i, m]) => window.pelorinPattern(p, s, i) !== m).slice(0, 5);",
                        cases)
    check(wrong == [], f"sample: the search's patterns match as -i does, over {count} random cases {wrong}")


def several_page(browser, pelorin, sample, work):
    """Two archives on one page: each file's archive in the viewer and in
    the address."""
    for name in ("first.ykc", "second.ykc"):
        shutil.copy(sample, work / name)
    page = work / "gallery.html"
    run = subprocess.run([pelorin, "--gallery", str(page), "-o", "out", "first.ykc", "second.ykc"], cwd=work,
                         capture_output=True)
    check(run.returncode == 0 and run.stderr == b"", f"several: pelorin --gallery exits 0 quietly {run}")
    url = url_of(page)
    browser.open(url)
    browser.wait_for(READY)
    check(browser.run("return document.getElementById('title').textContent;") == "2 archives" and
          browser.run(TILES) == SAMPLE_NAMES * 2, "several: the files of both, in order")
    check(browser.run(KIND_COUNTS)[0] == "All14", "several: counted together")
    browser.run("document.querySelectorAll('.tile')[8].click();")
    viewer = browser.wait_for(VIEWER)
    check(viewer["details"].get("Archive") == "second.ykc" and viewer["details"]["Name"] == "bg/sky.png" and
          viewer["open"] == "out/second/bg/sky.png", f"several: the viewer names the archive {viewer}")
    check(browser.run(STATE)["hash"] == "#archive=2&open=bg/sky.png", f"several: so does the address {browser.run(STATE)}")
    browser.open("about:blank")
    browser.open(url + "#archive=1&open=bg%2Fsky.png")
    browser.wait_for(READY)
    viewer = browser.run(VIEWER)
    check(viewer is not None and viewer["details"].get("Archive") == "first.ykc" and viewer["position"] == "2 of 14",
          f"several: a link opens the file of the archive it names {viewer}")


def hostile_page(browser, pelorin, make_archives, work):
    subprocess.run([make_archives, str(work), "10"], check=True)
    # The archive's own name turns the text after it around.
    archive = work / "hostile\u202egnp.ykc"
    (work / "hostile.ykc").rename(archive)
    # A file -k keeps: the writers pass its entry over.
    (work / "out").mkdir()
    (work / "out" / "evil.txt").write_bytes(b"mine")
    run, page = gallery(pelorin, work, archive.name, "-k")
    check(run.returncode == 1, f"hostile: the skipped entries give status 1 ({run.returncode}, {run.stderr!r})")
    browser.open(url_of(page))
    browser.wait_for(READY)
    check(browser.alert_text() is None, "hostile: no alert opened")
    names = browser.run(TILES)
    for name in ["<script>alert(1)</script>.png", "\"><img src=x onerror=alert(1)>", "javascript:alert(1).txt",
                 "evil.txt", "..\\up.txt", "page.html", "drawing.svg", "picture.html"]:
        check(name in names, f"hostile: {name!r} shows as text")
    title = browser.run("return document.getElementById('title').textContent;")
    check(title == "hostile\\u202Egnp.ykc", f"hostile: the right-to-left override shows as its code {title!r}")
    lines = browser.run("return [...document.querySelectorAll('.tile .line')].map(p => p.textContent);")
    check("</script><script>alert(1)</script><!--" in lines, f"hostile: markup in a text is text {lines}")
    check("<script>document.title = 'ran'</script>" in lines, f"hostile: a page shows as its text {lines}")
    # (The line is of the entry's bytes, though -k kept the old file.)
    check("\u65e5\u672c\u8a9e" in lines, f"hostile: a text decoded as Shift-JIS {lines}")
    pictures = browser.wait_for("""
const imgs = [...document.querySelectorAll('.tile img')];
if (!imgs.every(i => i.complete)) return null;
return imgs.map(i => [i.getAttribute('src'), i.naturalWidth]);""", 30)
    check(len(pictures) == 5 and all(w > 0 for _, w in pictures), f"hostile: the five pictures decode {pictures}")
    check(["out/picture.html", 8] in pictures, "hostile: a picture named .html is shown as a picture")
    # Nothing but the page's own elements: no element the names could make.
    scripts = browser.run("return document.querySelectorAll('script:not([type]), script[type=\"text/javascript\"]').length;")
    check(scripts == 1, f"hostile: the page's one script and no other ({scripts})")
    stray = browser.run("return document.querySelectorAll('img[src=\"x\"], [onerror], [onclick], [onload]').length;")
    check(stray == 0, "hostile: no element made from a name")
    # What the viewer links to be opened, tile by tile.
    opened = {}
    for name in names:
        browser.run(CLICK_TILE, name)
        # The viewer as it shows this entry, not the last one still closing.
        viewer = browser.wait_for(VIEWER_OF, 60, name)
        opened[name] = viewer
        browser.keys("Escape")
        browser.wait_for("return !document.getElementById('viewer').open;")
    anchors = [v["open"] for v in opened.values() if v["open"]]
    check(sorted(anchors) == sorted(["out/%3Cscript%3Ealert%281%29%3C/script%3E.png", "out/javascript%3Aalert%281%29.txt",
                                     "out/cg/pair.png", "out/cg/pair_m.bmp", "out/se/beep.wav",
                                     "out/%E3%83%86%E3%82%AD%E3%82%B9%E3%83%88.txt"]),
          f"hostile: only pictures, sounds and texts by their suffix are linked to be opened {anchors}")
    links = browser.run("return [...document.querySelectorAll('a[href], img[src], audio[src]')]"
                        ".map(a => a.getAttribute('href') || a.getAttribute('src'));") + anchors
    check(all(not l.startswith(("javascript", "/", "\\")) and ":" not in l and l.startswith("out/") for l in links),
          f"hostile: every link relative, inside out/ {links}")
    check(opened["se/beep.wav"]["audio"] == 1, "hostile: the sound has a player in the viewer")
    # Closed and opened again at once, before the page hears of the close:
    # the viewer still shows what it was opened on.
    browser.run(CLICK_TILE, "se/beep.wav")
    browser.wait_for(VIEWER_OF, 60, "se/beep.wav")
    reopened = browser.run("document.getElementById('viewer').close();\n" + CLICK_TILE + """
return new Promise(done => setTimeout(() => done({
  open: document.getElementById('viewer').open,
  audio: document.querySelectorAll('#stage audio').length }), 300));""", "se/beep.wav")
    check(reopened == {"open": True, "audio": 1}, f"hostile: a viewer opened again as it closes keeps its player {reopened}")
    browser.keys("Escape")
    browser.wait_for("return !document.getElementById('viewer').open;")
    kept = opened["evil.txt"]
    check(kept["details"].get("Problem") == "Kept the existing evil.txt" and
          kept["open"] is None, f"hostile: why the file -k kept was passed over, and no link {kept}")
    skipped = opened["..\\up.txt"]
    check(skipped["details"].get("Problem") == "Skipped entry 7 (..\\up.txt): name has a .. component",
          f"hostile: the skip's reason {skipped}")
    # A skipped entry has no file: the search matches its name.
    check(browser.run(SEARCH, "..\\up.*") == ["..\\up.txt"], "hostile: a pattern finds the skipped entry by its name")
    check(browser.run(SEARCH, "up.txt") == ["..\\up.txt"], "hostile: so do words")
    browser.run(SEARCH, "")
    browser.run(CLICK_TILE, "<script>alert(1)</script>.png")
    browser.click("#viewer-size")
    full = browser.wait_for("const i = document.getElementById('viewer-image');"
                            "return i.complete && i.naturalWidth && i.getBoundingClientRect().width;")
    check(full == 20, f"hostile: the picture at its actual size ({full})")
    browser.keys("Escape")
    check(browser.alert_text() is None and browser.run("return document.title;") == "hostile\\u202Egnp.ykc - pelorin",
          "hostile: still no alert, nothing ran")
    errors = console_errors(browser)
    check(errors == [], f"hostile: no console errors {errors}")


def many_page(browser, pelorin, make_archives, work, entries):
    subprocess.run([make_archives, str(work), str(entries)], check=True)
    run, page = gallery(pelorin, work, "many.ykc")
    check(run.returncode == 0, f"many: pelorin --gallery exits 0 ({run.stderr[:200]!r})")
    browser.open(url_of(page))
    browser.wait_for(READY, 120)
    tiles = browser.run(TILES)
    check(tiles[:2] == ["d000/000000.txt", "d001/000001.txt"], f"many: the first tiles show ({tiles[:2]})")
    check(len(tiles) < 100, f"many: only the tiles in view are in the document ({len(tiles)})")
    end = browser.run("""
const grid = document.getElementById('grid');
grid.scrollTop = 1e9;
return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() =>
  done([...document.querySelectorAll('.tile .name')].map(n => n.textContent)))));""")
    last = f"d{(entries - 1) % 1000:03d}/{entries - 1:06d}.txt"
    check(last in end and len(end) < 100, f"many: scrolled to the end, the last tile shows ({end[-1:]})")
    browser.run("document.getElementById('grid').scrollTop = 0;")
    wait_frame(browser)
    browser.run("document.querySelector('.tile').focus();")
    browser.keys("End")
    check(browser.run(ACTIVE)["tile"] == last, "many: End moves the focus to the last tile, drawn")
    found = browser.run(SEARCH, "d007/")
    check(len(found) > 0 and all(n.startswith("d007/") for n in found) and
          browser.run(SHOWN) == f"{len(range(7, entries, 1000)):,} of {entries:,} shown",
          f"many: a search over many ({browser.run(SHOWN)})")
    check(browser.run(SEARCH, "d00?/*7.txt")[:1] == ["d007/000007.txt"], "many: a pattern over many")
    errors = console_errors(browser)
    check(errors == [], f"many: no console errors {errors}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorin")
    parser.add_argument("make_archives")
    parser.add_argument("sample")
    parser.add_argument("--screenshot", help="where to save the sample's page as a PNG")
    parser.add_argument("--entries", type=int, default=100000)
    args = parser.parse_args()

    chromium, driver = webdriver.find_browser()
    if not chromium or not driver:
        print("skipped: no Chromium and chromedriver (set PELORIN_CHROMIUM and PELORIN_CHROMEDRIVER, or put them on PATH)")
        return SKIPPED

    root = Path(tempfile.mkdtemp(prefix="pelorin-gallery-"))
    try:
        with webdriver.Browser(chromium, driver) as browser:
            for name, test in [("sample", lambda w: sample_page(browser, args.pelorin, args.make_archives, args.sample, w,
                                                                args.screenshot)),
                               ("several", lambda w: several_page(browser, args.pelorin, args.sample, w)),
                               ("hostile", lambda w: hostile_page(browser, args.pelorin, args.make_archives, w)),
                               ("many", lambda w: many_page(browser, args.pelorin, args.make_archives, w, args.entries))]:
                work = root / name
                work.mkdir()
                test(work)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
