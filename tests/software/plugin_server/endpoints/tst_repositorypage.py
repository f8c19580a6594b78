#!/usr/bin/python3
"""The repository page (index.php) and its feed (feed.php) in a real browser.

Runs inside scripts/webdav-test-server: headless Chromium, driven through
chromedriver by Debian's Selenium, opens the pages from the private Apache.
Repositories: one written by depotBuild from the fixture plug-ins (signed), one
of 10,000 generated entries, one of hostile catalogue texts; each also without
its index, where the page reads server.xml itself and must answer the same bytes.

Environment: DEPOTBUILD, PLUGIN_FOLDERS, GENERATOR, CATALOGUE_INDEX, PHP_SCRIPTS (the
configured endpoint scripts), ARTEFACTS (screenshots and rendered pages are kept there).
"""
import base64
import hashlib
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from datetime import date

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

SITE = 'http://www.%s' % os.environ.get('WEBDAV_TEST_DOMAIN', 'example.test')
DOCROOT = os.environ.get('WEBDAV_TEST_DOCROOT', '')
ARTEFACTS = os.environ.get('ARTEFACTS', '')
ATOM = '{http://www.w3.org/2005/Atom}'
MANY = 10000
PAGE_SIZE = 50
DESKTOP = (1280, 900)
PHONE = (390, 844)

# Texts that would be markup, script or a broken attribute if the page did not escape them.
HOSTILE = [
    ('script element', '<script>window.ran=1</script>'),
    ('image with onerror', '<img src=x onerror="window.ran=1">'),
    ('attribute break, double quotes', '" onmouseover="window.ran=1" data-x="'),
    ('attribute break, single quotes', "' autofocus onfocus='window.ran=1"),
    ('cdata end', ']]><script>window.ran=1</script>'),
    ('references', '&lt;b&gt; &amp;amp; &#x3c;i&#x3e;'),
    ('control characters', 'tab\there\nline\r\nreturn\rdel\x7f c1\x85\x9f end'),
    ('style break', '</style><style>body{background:#f00}</style>'),
    ('comment', '<!-- hidden --> -->'),
    ('script url', 'javascript:window.ran=1'),
]

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(url, headers=None):
    """(status, headers, body) of a GET, without following a redirect."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with opener.open(request, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def run(command, **options):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    if done.returncode != 0:
        raise RuntimeError('%s failed (%d): %s' % (command[0], done.returncode, done.stdout.decode(errors='replace')))
    return done.stdout


def xml_attribute(text):
    """The text as server.xml writes an attribute value."""
    text = text.replace('&', '&amp;').replace('<', '&lt;').replace('"', '&quot;').replace(']]>', ']]&gt;')
    return text.replace('\n', '&#xa;').replace('\r', '&#xd;').replace('\t', '&#x9;')


def as_shown(text):
    """What the page's text holds for a catalogue text: HTML reads line ends as LF,
    and control characters that HTML may not hold become U+FFFD."""
    text = text.replace('\r\n', '\n').replace('\r', '\n')
    return re.sub('[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]', '\ufffd', text)


def as_fed(text):
    """The same for the feed: XML keeps CR as a reference would, but not as a byte."""
    return re.sub('[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]', '\ufffd', text).replace('\r\n', '\n').replace('\r', '\n')


def catalogue(folder):
    """The entries of a repository's server.xml: attributes and dependency names, in order."""
    root = ET.parse(os.path.join(folder, 'server.xml')).getroot()
    entries = []
    for plugin in root.find('plugins'):
        dependencies = [d.get('name') for d in plugin.iter('dependency')]
        entries.append((dict(plugin.attrib), dependencies))
    return root.attrib, entries


def sortable_day(text):
    m = re.fullmatch(r'([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})', text)
    parts = (int(m.group(3)), int(m.group(2)), int(m.group(1))) if m else None
    m = re.fullmatch(r'([0-9]{4})-([0-9]{2})-([0-9]{2})([T ].*)?', text, re.S)
    if m:
        parts = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
    try:
        return date(*parts).isoformat() if parts else ''
    except ValueError:
        return ''


def contrast(first, second):
    def luminance(rgb):
        channels = []
        for value in rgb[:3]:
            value /= 255.0
            channels.append(value / 12.92 if value <= 0.03928 else ((value + 0.055) / 1.055) ** 2.4)
        return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2]
    lighter, darker = sorted((luminance(first), luminance(second)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


# Every element with text of its own, its colour and the first opaque background
# behind it, and each input's placeholder; colours as rgb(a) texts.
COLOUR_PAIRS = r'''
function rgba(text) {
  const m = text.match(/rgba?\(([^)]*)\)/);
  const parts = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
  return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
}
function background(element) {
  for (let e = element; e; e = e.parentElement) {
    const colour = rgba(getComputedStyle(e).backgroundColor);
    if (colour[3] > 0) return colour;
  }
  return [255, 255, 255, 1];
}
const pairs = [];
for (const element of document.body.querySelectorAll('*')) {
  const own = Array.from(element.childNodes).some(n => n.nodeType === 3 && n.textContent.trim() !== '');
  if (own && element.getClientRects().length > 0)
    pairs.push([element.tagName + ' ' + element.textContent.trim().slice(0, 30),
                rgba(getComputedStyle(element).color), background(element)]);
  if (element.tagName === 'INPUT' && element.placeholder)
    pairs.push(['placeholder of ' + element.id, rgba(getComputedStyle(element, '::placeholder').color),
                background(element)]);
}
return pairs;
'''

# The names of attributes on any element that would run script.
HANDLERS = r'''
const found = [];
for (const element of document.querySelectorAll('*'))
  for (const attribute of element.attributes)
    if (/^on/i.test(attribute.name)
        || (/^(href|src|action|formaction)$/i.test(attribute.name) && /^\s*javascript:/i.test(attribute.value)))
      found.push(element.tagName + ' ' + attribute.name);
return found;
'''


# (name, release) of each entry, as the page's text reads.
SHOWN_ENTRIES = r'''
return Array.from(document.querySelectorAll('ol.entries > li > article')).map(article => {
  const terms = Array.from(article.querySelectorAll('dt'));
  const release = terms.find(dt => dt.textContent === 'Release');
  return [article.querySelector('h3').textContent, release ? release.nextElementSibling.textContent : null];
});
'''


# The elements that reach past the window's right edge.
WIDER_THAN_WINDOW = r'''
return Array.from(document.querySelectorAll('body *')).filter(e => e.getBoundingClientRect().right > innerWidth)
  .map(e => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right));
'''


def browser(javascript=True):
    options = webdriver.ChromeOptions()
    for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--no-first-run', '--disable-extensions', '--hide-scrollbars',
                     '--user-data-dir=' + tempfile.mkdtemp(prefix='profile-', dir=WORK),
                     '--window-size=%d,%d' % DESKTOP):
        options.add_argument(argument)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    if not javascript:
        options.add_experimental_option('prefs', {'profile.managed_default_content_settings.javascript': 2})
    return webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)


WORK = ''
DRIVER = None


def setUpModule():
    global WORK, DRIVER
    if not DOCROOT:
        raise unittest.SkipTest('runs inside scripts/webdav-test-server')
    WORK = tempfile.mkdtemp(prefix='tst_repositorypage-')
    # Chromium keeps its state under HOME, which the unprivileged run has not.
    os.environ['HOME'] = WORK
    os.makedirs(ARTEFACTS, exist_ok=True)
    build_repositories()
    DRIVER = browser()


def tearDownModule():
    if DRIVER is not None:
        DRIVER.quit()
    shutil.rmtree(WORK, ignore_errors=True)


def publish(name, make):
    """A repository below the document root, made by make(folder), and its copy without the index."""
    folder = os.path.join(DOCROOT, name)
    make(folder)
    if not os.path.exists(os.path.join(folder, 'server.xml.index.sqlite')):
        run([os.environ['CATALOGUE_INDEX'], os.path.join(folder, 'server.xml')])
    streamed = folder + '-stream'
    shutil.copytree(folder, streamed, symlinks=True)
    os.remove(os.path.join(streamed, 'server.xml.index.sqlite'))


def scripts_into(folder):
    for script in ('list.php', 'fetch.php', 'pluginserver.php', 'index.php', 'feed.php', 'repositorypage.php'):
        shutil.copy(os.path.join(os.environ['PHP_SCRIPTS'], script), folder)


def make_built(folder):
    key = os.path.join(WORK, 'repository.key')
    public = os.path.join(WORK, 'repository.pub')
    if not os.path.exists(key):
        run(['minisign', '-G', '-W', '-p', public, '-s', key])
    environment = dict(os.environ, XDG_RUNTIME_DIR=tempfile.mkdtemp(dir=WORK), QT_QPA_PLATFORM='offscreen')
    # Run beside it: the catalogue names the repository by the folder as typed.
    run([os.environ['DEPOTBUILD'], '--sign-key', key, os.environ['PLUGIN_FOLDERS'], os.path.basename(folder)],
        env=environment, stdin=subprocess.DEVNULL, cwd=os.path.dirname(folder))
    shutil.copy(public, os.path.join(folder, 'repository.pub'))
    # A second platform for one folder, without a checksum file.
    shutil.copy(os.path.join(folder, 'TwoPlugins', 'data-winx86.zip'), os.path.join(folder, 'TwoPlugins',
                                                                                      'data-linuxarm64.zip'))


def make_many(folder):
    run([sys.executable, os.environ['GENERATOR'], folder, str(MANY)])
    scripts_into(folder)


def make_hostile(folder):
    os.makedirs(folder)
    lines = ['<server serverName="%s" lastUpdate="2026-12-21T08:00:00" release="4.3.0">'
             % xml_attribute(HOSTILE[0][1] + ' repository'), ' <plugins>']
    for i, (_, text) in enumerate(HOSTILE):
        path = 'h%d' % i
        os.makedirs(os.path.join(folder, path))
        with open(os.path.join(folder, path, 'data-winx86.zip'), 'wb') as archive:
            archive.write(b'PK\x05\x06' + bytes(18))
        attributes = [('name', '%s %d' % (text, i)), ('path', path), ('category', text), ('author', text),
                      ('date', '%02d/01/2026' % (i + 1)), ('desc', text), ('release', text), ('orvia', '4.3')]
        lines.append('  <plugin %s>' % ' '.join('%s="%s"' % (k, xml_attribute(v)) for k, v in attributes))
        lines.append('   <dependencies>')
        lines.append('    <dependency name="%s"/>' % xml_attribute(text))
        lines.append('   </dependencies>')
        lines.append('  </plugin>')
    lines += [' </plugins>', '</server>']
    with open(os.path.join(folder, 'server.xml'), 'w', encoding='utf-8', newline='\n') as out:
        out.write('\n'.join(lines) + '\n')
    scripts_into(folder)


def build_repositories():
    publish('built', make_built)
    # The same repository signed without its key published, and unsigned.
    for name, remove in (('nokey', ['repository.pub']), ('unsigned', ['repository.pub', 'SHA256SUMS.minisig'])):
        shutil.copytree(os.path.join(DOCROOT, 'built'), os.path.join(DOCROOT, name))
        for file in remove:
            os.remove(os.path.join(DOCROOT, name, file))
    publish('many', make_many)
    publish('hostile', make_hostile)


def query_string(query):
    return urllib.parse.urlencode(query, quote_via=urllib.parse.quote)


class PageTest(unittest.TestCase):
    maxDiff = None

    def open(self, path, size=DESKTOP):
        DRIVER.set_window_size(*size)
        DRIVER.get(SITE + path)
        DRIVER.get_log('browser')

    def shown_entries(self):
        """(name, release) of each entry on the open page, as its text reads."""
        # One call for the whole page: a call per element makes paging through 200 pages slow.
        return [tuple(entry) for entry in DRIVER.execute_script(SHOWN_ENTRIES)]

    def next_link(self):
        links = DRIVER.find_elements(By.CSS_SELECTOR, 'nav.pages a[rel=next]')
        return links[0] if links else None

    def all_pages(self, path):
        """The entries of every page, following "Next page" from path."""
        self.open(path)
        entries = self.shown_entries()
        pages = 1
        while self.next_link() is not None:
            self.next_link().click()
            shown = self.shown_entries()
            self.assertLessEqual(len(shown), PAGE_SIZE)
            entries += shown
            pages += 1
            self.assertLess(pages, MANY, 'paging does not end')
        return entries

    def assertNoScriptRan(self, where):
        log = [entry['message'] for entry in DRIVER.get_log('browser')]
        self.assertEqual([m for m in log if 'Content Security Policy' in m or 'Refused' in m], [], where)
        self.assertEqual(DRIVER.find_elements(By.TAG_NAME, 'script'), [], where)
        self.assertEqual(DRIVER.execute_script(HANDLERS), [], where)
        # The page-side probe: every hostile script sets window.ran.
        self.assertTrue(DRIVER.execute_script('return typeof window.ran === "undefined"'), where)

    def test_lists_the_entries_of_a_built_repository(self):
        _, entries = catalogue(os.path.join(DOCROOT, 'built'))
        self.open('/built/index.php')
        articles = DRIVER.find_elements(By.CSS_SELECTOR, 'ol.entries > li > article')
        self.assertEqual(len(articles), len(entries))
        for article, (attributes, dependencies) in zip(articles, entries):
            with self.subTest(entry=attributes['name']):
                self.assertEqual(article.find_element(By.TAG_NAME, 'h3').get_attribute('textContent'),
                                 attributes['name'])
                self.assertEqual(article.find_element(By.CSS_SELECTOR, '.desc').get_attribute('textContent'),
                                 as_shown(attributes['desc']))
                values = [dd.get_attribute('textContent') for dd in article.find_elements(By.TAG_NAME, 'dd')]
                self.assertEqual(values, [attributes[k] for k in ('category', 'author', 'date', 'release', 'orvia')]
                                 + [', '.join(dependencies) or 'none'])
                links = article.find_elements(By.CSS_SELECTOR, 'dd a')
                self.assertEqual([a.text for a in links], dependencies)
                platforms = sorted(f[5:-4] for f in os.listdir(os.path.join(DOCROOT, 'built', attributes['path']))
                                   if f.startswith('data-') and f.endswith('.zip'))
                self.assertEqual([td.get_attribute('textContent') for td in
                                  article.find_elements(By.CSS_SELECTOR, 'td[data-label=Platform]')], platforms)
        # A dependency's link opens the entry it names.
        grid = [a for a in articles if 'Grid' in a.find_element(By.TAG_NAME, 'h3').text][0]
        target = grid.find_element(By.CSS_SELECTOR, 'dd a').text
        grid.find_element(By.CSS_SELECTOR, 'dd a').click()
        self.assertIn(target, [name for name, _ in self.shown_entries()])
        self.assertNoScriptRan('built')

    def test_filters_give_the_same_entries_as_list_php(self):
        rows = [
            ('built', 'every entry', {'os': 'win', 'arch': 'x86', 'orvia': '4.3'}),
            ('built', 'name, other case', {'os': 'win', 'arch': 'x86', 'orvia': '4.3', 'name': 'ENDPOINT c'}),
            ('built', 'category substring', {'os': 'win', 'arch': 'x86', 'orvia': '4.3', 'category': 'port'}),
            ('built', 'second platform', {'os': 'linux', 'arch': 'arm64', 'orvia': '4.3'}),
            ('built', 'platform without archives', {'os': 'mac', 'arch': 'x86', 'orvia': '4.3'}),
            ('built', 'other release', {'os': 'win', 'arch': 'x86', 'orvia': '4.3.0'}),
            ('built', 'platform with a slash', {'os': 'win/..', 'arch': 'x86', 'orvia': '4.3'}),
            ('many', 'name of ten', {'os': 'win', 'arch': 'x86', 'orvia': '4.3.0', 'name': 'plugin 0012'}),
            ('many', 'short name', {'os': 'win', 'arch': 'x86', 'orvia': '4.3.0', 'name': '99'}),
            ('many', 'name and category', {'os': 'win', 'arch': 'x86', 'orvia': '4.3.0', 'name': 'Plugin 09',
                                           'category': 'EXP'}),
            ('many', 'nothing matches', {'os': 'win', 'arch': 'x86', 'orvia': '4.3.0', 'name': 'zeta'}),
        ]
        for repository, label, query in rows:
            for variant in (repository, repository + '-stream') if repository != 'built' else (repository,):
                with self.subTest(repository=variant, query=label):
                    status, _, body = http('%s/%s/list.php?%s' % (SITE, variant, query_string(query)))
                    self.assertEqual(status, 200)
                    listed = [(e['name'], e['release']) for e in json.loads(body)]
                    self.assertEqual(self.all_pages('/%s/index.php?%s' % (variant, query_string(query))), listed)
        # The form asks for the same: its fields are list.php's parameters.
        query = rows[2][2]
        self.open('/built/index.php')
        for key, value in query.items():
            field = DRIVER.find_element(By.ID, 'filter-' + key)
            field.clear()
            field.send_keys(value)
        DRIVER.find_element(By.CSS_SELECTOR, 'form button[type=submit]').click()
        status, _, body = http('%s/built/list.php?%s' % (SITE, query_string(query)))
        self.assertEqual(self.shown_entries(), [(e['name'], e['release']) for e in json.loads(body)])

    def test_download_links_match_their_sha256(self):
        self.open('/built/index.php')
        sums = {}
        with open(os.path.join(DOCROOT, 'built', 'SHA256SUMS')) as published:
            for line in published:
                digest, name = line.rstrip('\n').split('  ', 1)
                sums[name] = digest
        rows = DRIVER.find_elements(By.CSS_SELECTOR, 'tbody tr')
        checked = set()
        for row in rows:
            link = row.find_element(By.CSS_SELECTOR, 'td[data-label=Archive] a').get_attribute('href')
            shown = row.find_element(By.CSS_SELECTOR, 'td[data-label="SHA-256"]').text
            with self.subTest(archive=link):
                status, _, archive = http(link)
                self.assertEqual(status, 200)
                relative = urllib.parse.unquote(urllib.parse.urlparse(link).path)[len('/built/'):]
                self.assertEqual(row.find_element(By.CSS_SELECTOR, 'td[data-label=Size]').text,
                                 '%.1f KiB' % (len(archive) / 1024) if len(archive) >= 1024
                                 else '%d bytes' % len(archive))
                if relative in sums:
                    self.assertEqual(shown, hashlib.sha256(archive).hexdigest())
                    self.assertEqual(shown, sums[relative])
                    checked.add(relative)
                else:
                    self.assertEqual(shown, 'not published')
        self.assertEqual(checked, set(sums))

    def test_paging_reaches_the_last_entry(self):
        _, entries = catalogue(os.path.join(DOCROOT, 'many'))
        expected = [(a['name'], a['release']) for a, _ in entries]
        for variant in ('many',):
            with self.subTest(repository=variant):
                # Every page through "Next page", read as the browser gets it (Chromium takes
                # a quarter of a second a page here; the first pages go through it below).
                path, shown, pages = '/%s/index.php' % variant, [], 0
                while path is not None:
                    status, _, body = http(SITE + path)
                    self.assertEqual(status, 200)
                    text = body.decode()
                    names = [html.unescape(n) for n in re.findall(r'<h3 id="name-[0-9]+">(.*?)</h3>', text)]
                    releases = [html.unescape(r) for r in re.findall(r'<dt>Release</dt><dd>(.*?)</dd>', text)]
                    self.assertLessEqual(len(names), PAGE_SIZE)
                    shown += list(zip(names, releases))
                    link = re.search(r'<a rel="next" href="([^"]*)"', text)
                    path = '/%s/%s' % (variant, html.unescape(link.group(1))) if link else None
                    pages += 1
                    self.assertLess(pages, MANY, 'paging does not end')
                self.assertEqual(shown, expected)
                self.assertEqual(pages, MANY // PAGE_SIZE)
        self.assertEqual(self.all_pages('/many/index.php?name=plugin%20000'), expected[:100])
        # "Last page" from the first, and back a page from there.
        self.open('/many/index.php')
        DRIVER.find_element(By.LINK_TEXT, 'Last page').click()
        self.assertEqual(self.shown_entries(), expected[-PAGE_SIZE:])
        DRIVER.find_element(By.CSS_SELECTOR, 'nav.pages a[rel=prev]').click()
        self.assertEqual(self.shown_entries(), expected[-2 * PAGE_SIZE:-PAGE_SIZE])
        self.assertIsNotNone(self.next_link())

    def test_hostile_texts_render_as_text(self):
        for variant in ('hostile', 'hostile-stream'):
            self.open('/%s/index.php' % variant)
            self.assertEqual(DRIVER.title, 'Plug-ins of ' + as_shown(HOSTILE[0][1] + ' repository'))
            articles = DRIVER.find_elements(By.CSS_SELECTOR, 'ol.entries > li > article')
            self.assertEqual(len(articles), len(HOSTILE))
            for i, (article, (label, text)) in enumerate(zip(articles, HOSTILE)):
                with self.subTest(repository=variant, text=label):
                    self.assertEqual(article.find_element(By.TAG_NAME, 'h3').get_attribute('textContent'),
                                     as_shown('%s %d' % (text, i)))
                    self.assertEqual(article.find_element(By.CSS_SELECTOR, '.desc').get_attribute('textContent'),
                                     as_shown(text))
                    values = [dd.get_attribute('textContent') for dd in article.find_elements(By.TAG_NAME, 'dd')]
                    self.assertEqual(values, [as_shown(text), as_shown(text), '%02d/01/2026' % (i + 1),
                                              as_shown(text), '4.3', as_shown(text)])
            self.assertNoScriptRan(variant)
        # Filters are echoed into the form and the links: hostile ones too.
        for label, text in HOSTILE:
            with self.subTest(filter=label):
                self.open('/hostile/index.php?' + query_string({'name': text, 'category': text, 'os': text}))
                self.assertEqual(DRIVER.find_element(By.ID, 'filter-name').get_attribute('value'),
                                 re.sub('[\r\n]', '', as_shown(text)))
                self.assertNoScriptRan(label)

    def test_screenshots_at_phone_and_desktop_widths(self):
        for repository, path in (('built', '/built/index.php'), ('many', '/many/index.php?after=4'),
                                 ('hostile', '/hostile/index.php')):
            for label, size in (('desktop', DESKTOP), ('phone', PHONE)):
                with self.subTest(repository=repository, width=label):
                    self.open(path, size)
                    shot = os.path.join(ARTEFACTS, '%s-%s.png' % (repository, label))
                    self.assertTrue(DRIVER.save_screenshot(shot))
                    # Nothing wider than the window: no sideways scrolling on a phone.
                    self.assertLessEqual(DRIVER.execute_script('return document.documentElement.scrollWidth'),
                                         DRIVER.execute_script('return window.innerWidth'),
                                         DRIVER.execute_script(WIDER_THAN_WINDOW))
                    with open(shot, 'rb') as png:
                        header = png.read(24)
                    self.assertEqual(header[:8], b'\x89PNG\r\n\x1a\n')
                    self.assertEqual(int.from_bytes(header[16:20], 'big'),
                                     DRIVER.execute_script('return window.innerWidth'))

    def test_feed_is_atom_newest_first(self):
        for repository in ('built', 'many', 'hostile', 'built-stream', 'many-stream', 'hostile-stream'):
            with self.subTest(repository=repository):
                status, headers, body = http('%s/%s/feed.php' % (SITE, repository))
                self.assertEqual(status, 200)
                self.assertEqual(headers['Content-Type'], 'application/atom+xml; charset=utf-8')
                feed = ET.fromstring(body)
                self.assertEqual(feed.tag, ATOM + 'feed')
                for tag in ('id', 'title', 'updated'):
                    self.assertIsNotNone(feed.find(ATOM + tag), tag)
                _, entries = catalogue(os.path.join(DOCROOT, repository.replace('-stream', '')))
                dated = sorted(((sortable_day(a['date']), i, a) for i, (a, _) in enumerate(entries)
                                if sortable_day(a['date'])), key=lambda e: (e[0], e[1]), reverse=True)[:50]
                got = feed.findall(ATOM + 'entry')
                self.assertEqual([e.find(ATOM + 'title').text for e in got],
                                 [as_fed(('%s %s' % (a['name'], a['release'])).strip()) for _, _, a in dated])
                self.assertEqual([e.find(ATOM + 'updated').text for e in got],
                                 [day + 'T00:00:00Z' for day, _, _ in dated])
                self.assertEqual([e.find(ATOM + 'summary').text or '' for e in got],
                                 [as_fed(a['desc']) for _, _, a in dated])
                self.assertEqual(len(set(e.find(ATOM + 'id').text for e in got)), len(got))
        # The page links to it.
        self.open('/built/index.php')
        link = DRIVER.find_element(By.CSS_SELECTOR, 'link[rel=alternate][type="application/atom+xml"]')
        self.assertEqual(link.get_attribute('href'), SITE + '/built/feed.php')

    def test_index_and_server_xml_answer_the_same_bytes(self):
        paths = ['index.php', 'index.php?name=end', 'index.php?after=3', 'index.php?before=end', 'index.php?after=9949',
                 'index.php?before=9950',
                 'index.php?category=exp&orvia=4.3.0', 'index.php?name=%3Cscript', 'feed.php']
        for repository in ('built', 'many', 'hostile'):
            for path in paths:
                with self.subTest(repository=repository, path=path):
                    status, _, indexed = http('%s/%s/%s' % (SITE, repository, path))
                    self.assertEqual(status, 200)
                    _, _, streamed = http('%s/%s-stream/%s' % (SITE, repository, path))
                    self.assertEqual(streamed.replace(b'/%s-stream' % repository.encode(),
                                                      b'/%s' % repository.encode()), indexed)

    def test_html_is_valid(self):
        for path in ('/built/index.php', '/many/index.php?after=10', '/hostile/index.php', '/unsigned/index.php',
                     '/hostile/index.php?name=%22%3E%3Cb%3E', '/many/index.php?name=zeta'):
            with self.subTest(path=path):
                status, _, body = http(SITE + path)
                self.assertEqual(status, 200)
                page = os.path.join(ARTEFACTS, re.sub('[^a-z0-9]+', '-', path.lower()).strip('-') + '.html')
                with open(page, 'wb') as out:
                    out.write(body)
                checked = subprocess.run(['tidy', '-q', '-e', '-utf8', page], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
                self.assertEqual(checked.returncode, 0, checked.stdout.decode(errors='replace'))

    def test_text_contrast_meets_wcag_aa(self):
        for path in ('/built/index.php', '/unsigned/index.php', '/many/index.php?after=10'):
            for label, size in (('desktop', DESKTOP), ('phone', PHONE)):
                self.open(path, size)
                pairs = DRIVER.execute_script(COLOUR_PAIRS)
                self.assertGreater(len(pairs), 10)
                for what, colour, behind in pairs:
                    with self.subTest(path=path, width=label, text=what):
                        self.assertEqual(colour[3], 1)
                        self.assertGreaterEqual(contrast(colour, behind), 4.5, '%s on %s' % (colour, behind))

    def test_headings_labels_and_tab_order(self):
        self.open('/built/index.php')
        levels = [int(h.tag_name[1]) for h in DRIVER.find_elements(By.CSS_SELECTOR, 'h1, h2, h3, h4, h5, h6')]
        self.assertEqual(levels[0], 1)
        self.assertEqual(levels.count(1), 1)
        self.assertTrue(all(b - a <= 1 for a, b in zip(levels, levels[1:])), levels)
        for field in DRIVER.find_elements(By.CSS_SELECTOR, 'input'):
            with self.subTest(field=field.get_attribute('name')):
                labels = DRIVER.find_elements(By.CSS_SELECTOR, 'label[for="%s"]' % field.get_attribute('id'))
                self.assertEqual(len(labels), 1)
                self.assertNotEqual(labels[0].text.strip(), '')
        self.assertEqual(DRIVER.find_elements(By.CSS_SELECTOR, '[tabindex]'), [])
        # Tab visits every link and field in the order they stand, the filter fields in list.php's order.
        focusable = DRIVER.find_elements(By.CSS_SELECTOR, 'a[href], input, button')
        visited = []
        for _ in focusable:
            ActionChains(DRIVER).send_keys(Keys.TAB).perform()
            visited.append(DRIVER.switch_to.active_element)
        self.assertEqual(visited, focusable)
        fields = [e.get_attribute('name') for e in visited if e.tag_name == 'input']
        self.assertEqual(fields, ['name', 'category', 'os', 'arch', 'orvia'])

    def test_signature_and_install_command(self):
        with open(os.path.join(DOCROOT, 'built', 'repository.pub')) as public:
            comment, key = public.read().splitlines()[:2]
        key_id = comment.split()[-1]
        rows = [
            ('built', ['is signed', key, 'key id %s' % key_id,
                       'orviaPlugins add \'http://www.example.org/built\' --key-text ' + key]),
            ('nokey', ['is signed', 'does not publish the public key',
                       'orviaPlugins add \'http://www.example.org/nokey\' --key repository.pub']),
            ('unsigned', ['is not signed', 'orviaPlugins add \'http://www.example.org/unsigned\'',
                          'install --allow-unsigned']),
        ]
        for repository, texts in rows:
            with self.subTest(repository=repository):
                self.open('/%s/index.php' % repository)
                section = DRIVER.find_element(By.CSS_SELECTOR, 'section[aria-labelledby=install]').text
                for text in texts:
                    self.assertIn(text, section)
        # The key shown is the one that verifies the signature.
        verified = subprocess.run(['minisign', '-Vm', os.path.join(DOCROOT, 'built', 'SHA256SUMS'), '-P', key],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(verified.returncode, 0, verified.stdout)

    def test_caching_and_security_headers(self):
        for path in ('/built/index.php', '/built/index.php?name=grid', '/many/index.php?after=100',
                     '/built/feed.php', '/built-stream/index.php'):
            with self.subTest(path=path):
                status, headers, body = http(SITE + path)
                self.assertEqual(status, 200)
                _, listed, _ = http(SITE + '/built/list.php?os=win&arch=x86&orvia=4.3')
                self.assertEqual(headers['Cache-Control'], listed['Cache-Control'])
                etag = headers['ETag']
                self.assertRegex(etag, r'^"[0-9a-f]+"$')
                again, _, unchanged = http(SITE + path, {'If-None-Match': etag})
                self.assertEqual((again, unchanged), (304, b''))
                self.assertEqual(http(SITE + path, {'If-None-Match': 'W/' + etag})[0], 304)
                self.assertEqual(http(SITE + path, {'If-None-Match': '"other"'})[0], 200)
                self.assertEqual(http(SITE + path)[1]['ETag'], etag)
                if 'index.php' in path:
                    policy = headers['Content-Security-Policy']
                    self.assertIn("default-src 'none'", policy)
                    self.assertNotIn('unsafe', policy)
                    style = re.search(rb'<style>(.*?)</style>', body, re.S).group(1)
                    digest = base64.b64encode(hashlib.sha256(style).digest()).decode()
                    self.assertIn("style-src 'sha256-%s'" % digest, policy)
        # The tag follows what the page shows: an archive's checksum file gone changes it.
        checksum = os.path.join(DOCROOT, 'built', 'TwoPlugins', 'data-winx86.zip.sha256')
        before = http(SITE + '/built/index.php')[1]['ETag']
        kept = checksum + '.kept'
        os.rename(checksum, kept)
        try:
            status, headers, body = http(SITE + '/built/index.php', {'If-None-Match': before})
            self.assertEqual(status, 200)
            self.assertNotEqual(headers['ETag'], before)
        finally:
            os.rename(kept, checksum)
        # Errors are never kept.
        status, headers, _ = http(SITE + '/built/index.php?after=x')
        self.assertEqual((status, headers['Cache-Control'], headers['ETag']), (400, 'no-store', None))

    def test_works_without_javascript(self):
        plain = browser(javascript=False)
        try:
            plain.get(SITE + '/built/index.php')
            plain.find_element(By.ID, 'filter-name').send_keys('grid')
            plain.find_element(By.CSS_SELECTOR, 'form button[type=submit]').click()
            self.assertIn('name=grid', plain.current_url)
            self.assertEqual([h.text for h in plain.find_elements(By.CSS_SELECTOR, 'article h3')],
                             ['Endpoint Grid Layout'])
            plain.get(SITE + '/many/index.php')
            plain.find_element(By.CSS_SELECTOR, 'nav.pages a[rel=next]').click()
            self.assertEqual(plain.find_element(By.CSS_SELECTOR, 'article h3').text, 'Plugin %05d' % PAGE_SIZE)
        finally:
            plain.quit()


if __name__ == '__main__':
    unittest.main(verbosity=2)
