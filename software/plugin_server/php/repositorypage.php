<?php
// Shared functions of the repository page (index.php) and its feed (feed.php):
// the catalogue as people browse it. They read the same catalogue as list.php,
// through its index when that belongs to server.xml, else server.xml itself, and
// offer an entry only while an archive of it exists. A page is read a fixed number
// of entries at a time, so its cost does not grow with the catalogue.
require_once dirname(__FILE__) . '/pluginserver.php';

// A site may keep an edited pluginserver.php of an earlier release, which lacks
// what the page reads the catalogue with.
foreach (array('catalogue', 'xml_reader_options', 'answer_is_current', 'url_path', 'script_folder') as $needed) {
    if (!function_exists($needed)) {
        header('Cache-Control: no-store');
        header('Content-Type: text/plain; charset=utf-8', true, 500);
        echo 'the repository page needs the pluginserver.php of its own release', "\n";
        exit;
    }
}

define('PAGE_SIZE', 50);
define('FEED_SIZE', 50);

// The filters of a page, from the query string; the names are list.php's, so a
// list.php query opens the same entries as a page. An empty filter means any.
function page_query()
{
    $query = array();
    foreach (array('name', 'category', 'os', 'arch', 'orvia') as $key) {
        $query[$key] = request_parameter($key);
    }
    return $query;
}

// A position parameter ("after", "before"): null when absent, a whole number else;
// "end" stands after the last entry.
function page_position($key)
{
    $text = request_parameter($key);
    if ($text === '') {
        return null;
    }
    if ($text === 'end') {
        return PHP_INT_MAX;
    }
    if (!preg_match('/^[0-9]{1,18}$/', $text)) {
        fail_request(400, 'parameter "' . $key . '" must be a whole number');
    }
    return (int)$text;
}

// Text for HTML or XML: markup characters as references, bytes that are not
// UTF-8 and control characters that neither may hold as U+FFFD.
function markup_text($text, $xml = false)
{
    $text = htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE | ($xml ? ENT_XML1 : ENT_HTML5), 'UTF-8');
    return preg_replace('/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\xc2[\x80-\x9f]/', "\xef\xbf\xbd", $text);
}

// The twin of the index writer's rule: "DD/MM/YYYY" or "YYYY-MM-DD[T...]" as
// "YYYY-MM-DD" when it is a real day, else "".
function sortable_day($date)
{
    if (preg_match('/^([0-9]{1,2})\/([0-9]{1,2})\/([0-9]{4})$/', $date, $m)) {
        list(, $day, $month, $year) = $m;
    } elseif (preg_match('/^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ].*)?$/s', $date, $m)) {
        list(, $year, $month, $day) = $m;
    } else {
        return '';
    }
    if ((int)$year < 1 || !checkdate((int)$month, (int)$day, (int)$year)) {
        return '';
    }
    return sprintf('%04d-%02d-%02d', (int)$year, (int)$month, (int)$day);
}

// The archives of an entry's folder, by platform tag ("winx86" for data-winx86.zip):
// file name, size and the SHA-256 of its .sha256 (null when there is none that names it).
function entry_archives($path)
{
    $archives = array();
    if (!is_repository_path($path)) {
        return $archives;
    }
    $folder = dirname(__FILE__) . '/' . $path;
    $names = @scandir($folder);
    if ($names === false) {
        return $archives;
    }
    foreach ($names as $file) {
        if (strlen($file) <= 9 || substr($file, 0, 5) !== 'data-' || substr($file, -4) !== '.zip'
            || !is_file($folder . '/' . $file)) {
            continue;
        }
        $sha256 = null;
        $sums = @file_get_contents($folder . '/' . $file . '.sha256', false, null, 0, 4096);
        if (is_string($sums) && preg_match('/^([0-9a-f]{64})  ([^\n]*)\n?$/D', $sums, $m) && $m[2] === $file) {
            $sha256 = $m[1];
        }
        $archives[substr($file, 5, -4)] = array('file' => $file, 'size' => @filesize($folder . '/' . $file),
            'sha256' => $sha256);
    }
    ksort($archives, SORT_STRING);
    return $archives;
}

// Whether an entry is offered under the page's platform filter: with os or arch
// given, list.php's own rule (its data-<os><arch>.zip exists); without, any archive.
function page_entry_available($path, $query)
{
    if ($query['os'] !== '' || $query['arch'] !== '') {
        return is_platform_tag($query['os']) && is_platform_tag($query['arch']) && is_repository_path($path)
            && file_exists(dirname(__FILE__) . '/' . $path . '/' . data_file_name($query['os'], $query['arch']));
    }
    return count(entry_archives($path)) > 0;
}

// The index's connection for the page, when the index belongs to this server.xml
// and has the page's tables (an index of an earlier release has not); else false.
function page_index()
{
    static $db = null;
    if ($db !== null) {
        return $db;
    }
    $db = false;
    $catalogue = catalogue();
    if (!($catalogue['index'] instanceof IndexedCatalogue)) {
        return $db;
    }
    try {
        $open = new SQLite3(dirname(__FILE__) . '/server.xml.index.sqlite', SQLITE3_OPEN_READONLY);
        $open->enableExceptions(true);
        $header = $open->querySingle('SELECT size, ' . ($catalogue['algorithm'] === 'xxh3' ? 'xxh3' : 'md5')
            . ' AS checksum, (SELECT count(*) FROM sqlite_master WHERE name IN (\'dependencies\', \'days\'))'
            . ' AS tables FROM catalogue', true);
    } catch (Throwable $e) {
        return $db;
    }
    // The file may have been replaced since catalogue() looked at it.
    if (is_array($header) && $header['size'] === $catalogue['size'] && $header['checksum'] === $catalogue['checksum']
        && $header['tables'] === 2) {
        $db = $open;
    }
    return $db;
}

// Entries that pass the filters and are offered, up to $limit of them: the first
// after position $after, or with $before the last before it, in catalogue order.
// Each is array(position, description, dependency names).
function page_entries($query, $after, $before, $limit)
{
    $db = page_index();
    if ($db !== false) {
        return indexed_page_entries($db, $query, $after, $before, $limit);
    }
    return streamed_page_entries($query, $after, $before, $limit);
}

// The two three-character pieces of a lower-cased name filter that the fewest names
// hold, as a query of the index's trigram table (as list.php asks it); '' when some
// piece is in no name, false when the filter is shorter or not UTF-8. Rows that
// hold both are checked against the whole filter.
function page_name_pieces($db, $needle)
{
    if (!preg_match('//u', $needle)) {
        return false;
    }
    $characters = preg_split('//u', $needle, -1, PREG_SPLIT_NO_EMPTY);
    if (count($characters) < 3) {
        return false;
    }
    $counts = array();
    $lookup = $db->prepare('SELECT names FROM pieces WHERE piece = :piece');
    for ($i = 0; $i + 3 <= count($characters); ++$i) {
        $piece = implode('', array_slice($characters, $i, 3));
        if (isset($counts[$piece])) {
            continue;
        }
        $lookup->bindValue(':piece', $piece, SQLITE3_TEXT);
        $row = $lookup->execute()->fetchArray(SQLITE3_NUM);
        $lookup->reset();
        if ($row === false) {
            return '';
        }
        $counts[$piece] = $row[0];
    }
    asort($counts);
    $pieces = array();
    foreach (array_slice(array_keys($counts), 0, 2) as $piece) {
        $pieces[] = '"' . str_replace('"', '""', $piece) . '"';
    }
    return implode(' AND ', $pieces);
}

function indexed_page_entries($db, $query, $after, $before, $limit)
{
    $needle = ascii_lower($query['name']);
    if (strpos($needle, NAME_SEPARATOR) !== false || strpos($needle, "\0") !== false) {
        return array();
    }
    $where = array('e.usable = 1');
    $from = 'entries e';
    $pieces = $needle === '' ? false : page_name_pieces($db, $needle);
    if ($pieces === '') {
        return array();
    }
    if ($needle !== '') {
        $where[] = 'instr(e.name, :name) > 0';
    }
    if ($pieces !== false) {
        $from = 'names JOIN entries e ON e.position = names.rowid';
        $where[] = 'names MATCH :pieces';
    }
    if ($query['category'] !== '') {
        $where[] = 'instr(e.category, :category) > 0';
    }
    if ($query['orvia'] !== '') {
        $where[] = 'e.orvia = :orvia';
    }
    $descending = $before !== null;
    $where[] = $descending ? 'e.position < :from' : 'e.position > :from';
    $statement = $db->prepare('SELECT e.position, e.path, e.description FROM ' . $from . ' WHERE '
        . implode(' AND ', $where) . ' ORDER BY e.position ' . ($descending ? 'DESC' : 'ASC'));
    if ($needle !== '') {
        $statement->bindValue(':name', $needle, SQLITE3_BLOB);
    }
    if ($pieces !== false) {
        $statement->bindValue(':pieces', $pieces, SQLITE3_TEXT);
    }
    if ($query['category'] !== '') {
        $statement->bindValue(':category', ascii_lower($query['category']), SQLITE3_BLOB);
    }
    if ($query['orvia'] !== '') {
        $statement->bindValue(':orvia', $query['orvia'], SQLITE3_BLOB);
    }
    $statement->bindValue(':from', $descending ? $before : ($after === null ? -1 : $after), SQLITE3_INTEGER);
    $rows = $statement->execute();
    $found = array();
    while (count($found) < $limit && ($row = $rows->fetchArray(SQLITE3_NUM)) !== false) {
        if (page_entry_available($row[1], $query)) {
            $found[] = array($row[0], unserialize($row[2]), array());
        }
    }
    $rows->finalize();
    if ($descending) {
        $found = array_reverse($found);
    }
    return indexed_dependencies($db, $found);
}

function indexed_dependencies($db, $found)
{
    if (count($found) === 0) {
        return $found;
    }
    $at = array();
    foreach ($found as $i => $entry) {
        $at[$entry[0]] = $i;
    }
    $rows = $db->query('SELECT position, name FROM dependencies WHERE position IN ('
        . implode(',', array_map('intval', array_keys($at))) . ') ORDER BY rowid');
    while (($row = $rows->fetchArray(SQLITE3_NUM)) !== false) {
        $found[$at[$row[0]]][2][] = $row[1];
    }
    $rows->finalize();
    return $found;
}

// server.xml read as a stream, for a catalogue without a usable index: each entry
// of the root's first "plugins" child as (position, reader on the entry).
function streamed_catalogue_entries()
{
    $reader = new XMLReader();
    $previous = libxml_use_internal_errors(true);
    $reader->open(dirname(__FILE__) . '/server.xml', null, xml_reader_options());
    $position = 0;
    $inList = false;
    try {
        while (@$reader->read()) {
            if ($reader->nodeType !== XMLReader::ELEMENT) {
                continue;
            }
            if ($reader->depth === 1) {
                if ($inList) {
                    break;
                }
                if ($reader->localName === 'plugins' && $reader->namespaceURI === '') {
                    if ($reader->isEmptyElement) {
                        break;
                    }
                    $inList = true;
                }
            } elseif ($reader->depth === 2 && $inList) {
                yield array($position++, $reader);
            }
        }
    } finally {
        $reader->close();
        libxml_clear_errors();
        libxml_use_internal_errors($previous);
    }
}

// The whole entry under the reader: its attributes in file order and the names of
// its dependencies.
function streamed_entry($reader)
{
    $description = array();
    $dependencies = array();
    $element = $reader->expand();
    if ($element === false) {
        return array($description, $dependencies);
    }
    foreach ($element->attributes as $attribute) {
        if ($attribute->namespaceURI === null) {
            $description[$attribute->name] = $attribute->value;
        }
    }
    foreach ($element->childNodes as $list) {
        if ($list->nodeType === XML_ELEMENT_NODE && $list->localName === 'dependencies') {
            foreach ($list->childNodes as $dependency) {
                if ($dependency->nodeType === XML_ELEMENT_NODE && $dependency->localName === 'dependency') {
                    $dependencies[] = $dependency->getAttribute('name');
                }
            }
        }
    }
    return array($description, $dependencies);
}

function streamed_entry_passes($reader, $query)
{
    return contains((string)$reader->getAttribute('name'), $query['name'])
        && contains((string)$reader->getAttribute('category'), $query['category'])
        && ($query['orvia'] === '' || (string)$reader->getAttribute('orvia') === $query['orvia'])
        && is_repository_path((string)$reader->getAttribute('path'));
}

function streamed_page_entries($query, $after, $before, $limit)
{
    $found = array();
    foreach (streamed_catalogue_entries() as $entry) {
        list($position, $reader) = $entry;
        if ($before !== null && $position >= $before) {
            break;
        }
        if (($after !== null && $position <= $after) || !streamed_entry_passes($reader, $query)
            || !page_entry_available((string)$reader->getAttribute('path'), $query)) {
            continue;
        }
        list($description, $dependencies) = streamed_entry($reader);
        $found[] = array($position, $description, $dependencies);
        // Before a position the last ones count: keep a window of them.
        if ($before !== null && count($found) > $limit) {
            array_shift($found);
        }
        if ($before === null && count($found) === $limit) {
            break;
        }
    }
    return $found;
}

// The newest entries by their date that are offered on some platform, newest
// first (the later in the catalogue first within a day); undated ones are left out.
// Each is array(position, description, day).
function newest_entries($limit)
{
    $any = array('name' => '', 'category' => '', 'os' => '', 'arch' => '', 'orvia' => '');
    $db = page_index();
    $found = array();
    if ($db !== false) {
        $rows = $db->query('SELECT d.position, d.day, e.path, e.description FROM days d'
            . ' JOIN entries e ON e.position = d.position WHERE e.usable = 1'
            . ' ORDER BY d.day DESC, d.position DESC');
        while (count($found) < $limit && ($row = $rows->fetchArray(SQLITE3_NUM)) !== false) {
            if (page_entry_available($row[2], $any)) {
                $found[] = array($row[0], unserialize($row[3]), $row[1]);
            }
        }
        $rows->finalize();
        return $found;
    }
    // Without the index: one pass, keeping the newest $limit in a heap.
    $heap = new SplMinHeap();
    foreach (streamed_catalogue_entries() as $entry) {
        list($position, $reader) = $entry;
        $day = sortable_day((string)$reader->getAttribute('date'));
        if ($day === '' || !is_repository_path((string)$reader->getAttribute('path'))) {
            continue;
        }
        if ($heap->count() === $limit) {
            $oldest = $heap->top();
            if ($day < $oldest[0] || ($day === $oldest[0] && $position < $oldest[1])) {
                continue;
            }
        }
        if (!page_entry_available((string)$reader->getAttribute('path'), $any)) {
            continue;
        }
        list($description) = streamed_entry($reader);
        $heap->insert(array($day, $position, $description));
        if ($heap->count() > $limit) {
            $heap->extract();
        }
    }
    foreach ($heap as $item) {
        $found[] = array($item[1], $item[2], $item[0]);
    }
    return array_reverse($found);
}

// The root's "serverName" and "lastUpdate", read from the start of server.xml.
function repository_header()
{
    $header = array('serverName' => '', 'lastUpdate' => '');
    $reader = new XMLReader();
    $previous = libxml_use_internal_errors(true);
    if (@$reader->open(dirname(__FILE__) . '/server.xml', null, xml_reader_options())) {
        while (@$reader->read()) {
            if ($reader->nodeType === XMLReader::ELEMENT) {
                foreach (array_keys($header) as $key) {
                    $header[$key] = (string)$reader->getAttribute($key);
                }
                break;
            }
        }
        $reader->close();
    }
    libxml_clear_errors();
    libxml_use_internal_errors($previous);
    return $header;
}

// The repository's public address, as fetch.php builds its redirects.
function repository_url()
{
    global $site_base_url;
    return rtrim($site_base_url, '/') . url_path(script_folder());
}

// Whether SHA256SUMS is signed, and the public key the site publishes beside it
// (repository.pub, minisign's format): array(signed, key line or null, key id or null).
function repository_signature()
{
    $folder = dirname(__FILE__) . '/';
    $signed = is_file($folder . 'SHA256SUMS') && is_file($folder . 'SHA256SUMS.minisig');
    $key = null;
    $id = null;
    $text = @file_get_contents($folder . 'repository.pub', false, null, 0, 4096);
    if ($signed && is_string($text)) {
        $lines = preg_split('/\r?\n/', $text);
        if (count($lines) >= 2 && preg_match('/^[A-Za-z0-9+\/]{56}$/', $lines[1])) {
            $key = $lines[1];
            $raw = base64_decode($key);
            if (substr($raw, 0, 2) === 'Ed') {
                $id = strtoupper(ltrim(bin2hex(strrev(substr($raw, 2, 8))), '0'));
            }
        }
    }
    return array($signed, $key, $id);
}

// A link to the page with these filters (empty ones left out).
function page_link($query, $extra = array())
{
    $parameters = array();
    foreach (array_merge($query, $extra) as $key => $value) {
        if ($value !== '' && $value !== null) {
            $parameters[$key] = (string)$value;
        }
    }
    return 'index.php' . (count($parameters) > 0 ? '?' . http_build_query($parameters, '', '&', PHP_QUERY_RFC3986) : '');
}

// Sends a rendered answer with the endpoints' caching rules: its tag is that of
// the bytes, so a 304 is right exactly while the same bytes would be sent.
function send_page_answer($kind, $contentType, $body, $headers)
{
    foreach ($headers as $header) {
        header($header);
    }
    if (answer_is_current(answer_etag(array($kind, $body)))) {
        return;
    }
    header('Content-Type: ' . $contentType);
    echo $body;
}
