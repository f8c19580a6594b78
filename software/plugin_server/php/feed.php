<?php
// An Atom feed of the repository's newest plug-ins by their date, newest first,
// for people who follow it; linked from index.php. Undated entries are not in it.
require_once dirname(__FILE__) . '/repositorypage.php';

function atom_day($day)
{
    return $day . 'T00:00:00Z';
}

$base = repository_url();
$header = repository_header();
$title = $header['serverName'] === '' ? 'New plug-ins' : 'New plug-ins of ' . $header['serverName'];
$entries = newest_entries(FEED_SIZE);
// The feed changes when its newest entry is newer, or when the catalogue changed.
$updated = count($entries) > 0 ? atom_day($entries[0][2]) : gmdate('Y-m-d\TH:i:s\Z', (int)@filemtime(dirname(__FILE__) . '/server.xml'));
$x = function ($text) {
    return markup_text($text, true);
};

$body = '<?xml version="1.0" encoding="utf-8"?>' . "\n"
    . '<feed xmlns="http://www.w3.org/2005/Atom">' . "\n"
    . '<id>' . $x($base . '/feed.php') . '</id>' . "\n"
    . '<title>' . $x($title) . '</title>' . "\n"
    . '<updated>' . $updated . '</updated>' . "\n"
    . '<author><name>' . $x($header['serverName'] === '' ? 'Plug-in repository' : $header['serverName'])
    . '</name></author>' . "\n"
    . '<link rel="self" type="application/atom+xml" href="' . $x($base . '/feed.php') . '"/>' . "\n"
    . '<link rel="alternate" type="text/html" href="' . $x($base . '/index.php') . '"/>' . "\n";
foreach ($entries as $entry) {
    list($position, $description, $day) = $entry;
    $name = description_value($description, 'name');
    $release = description_value($description, 'release');
    $link = $base . '/' . page_link(array('name' => $name, 'orvia' => description_value($description, 'orvia')))
        . '#entry-' . (int)$position;
    $body .= '<entry>' . "\n"
        . '<id>' . $x($base . '/#' . rawurlencode(description_value($description, 'path')) . '/' . rawurlencode($name)
            . '@' . rawurlencode($release)) . '</id>' . "\n"
        . '<title>' . $x(trim(($name === '' ? '(no name)' : $name) . ' ' . $release)) . '</title>' . "\n"
        . '<updated>' . atom_day($day) . '</updated>' . "\n"
        . (description_value($description, 'author') === '' ? ''
            : '<author><name>' . $x(description_value($description, 'author')) . '</name></author>' . "\n")
        . (description_value($description, 'category') === '' ? ''
            : '<category term="' . $x(description_value($description, 'category')) . '"/>' . "\n")
        . '<link rel="alternate" type="text/html" href="' . $x($link) . '"/>' . "\n"
        . '<summary>' . $x(description_value($description, 'desc')) . '</summary>' . "\n"
        . '</entry>' . "\n";
}
$body .= '</feed>' . "\n";

send_page_answer('feed', 'application/atom+xml; charset=utf-8', $body, array('X-Content-Type-Options: nosniff'));
