<?php
// The repository's page for people: its plug-ins, a page at a time, filtered by
// the query string (list.php's parameters; an empty one means any), each with its
// archives, their sizes and SHA-256s, and how to add the repository to the client.
// Plain HTML with its style inside and no script: the Content-Security-Policy
// allows that style element, by its hash, and nothing else.
require_once dirname(__FILE__) . '/repositorypage.php';

// Colours meet WCAG 2.1 AA (4.5:1) for text on every background they stand on.
$page_style = <<<'CSS'
:root{color-scheme:light}
*{box-sizing:border-box}
body{margin:0;font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif;color:#1b1f24;background-color:#ffffff;overflow-wrap:anywhere}
a{color:#0a58ca}
a:focus,input:focus,button:focus{outline:3px solid #b35900;outline-offset:2px}
header,main,footer{max-width:64rem;margin:0 auto;padding:0 1rem}
header{padding-top:1rem}
h1{font-size:1.6rem;margin:.5rem 0}
h2{font-size:1.25rem;margin:1.5rem 0 .5rem}
h3{font-size:1.1rem;margin:0 0 .25rem;overflow-wrap:anywhere}
.lead{color:#444c56;background-color:#ffffff;margin:0}
.box{background-color:#f3f5f7;color:#1b1f24;border:1px solid #c8ced6;border-radius:6px;padding:.75rem 1rem}
.box h2{margin-top:.25rem}
pre,code{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:.9rem}
pre{white-space:pre-wrap;overflow-wrap:anywhere;margin:.5rem 0;color:#1b1f24;background-color:#f3f5f7}
form{display:grid;grid-template-columns:repeat(auto-fit,minmax(12rem,1fr));gap:.75rem;align-items:end}
label{display:block;font-weight:600;color:#1b1f24}
input{width:100%;font:inherit;padding:.4rem .5rem;color:#1b1f24;background-color:#ffffff;border:1px solid #6e7781;border-radius:4px}
.actions{display:flex;gap:1rem;align-items:center}
button{font:inherit;font-weight:600;white-space:nowrap;padding:.45rem 1rem;color:#ffffff;background-color:#0a58ca;border:0;border-radius:4px;cursor:pointer}
ol.entries{list-style:none;margin:0;padding:0}
ol.entries>li{border-top:1px solid #c8ced6;padding:1rem 0}
.desc{margin:.25rem 0 .5rem;overflow-wrap:anywhere;white-space:pre-line}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.1rem 1rem;margin:.25rem 0}
dt{color:#444c56;background-color:#ffffff}
dd{margin:0;overflow-wrap:anywhere}
table{border-collapse:collapse;width:100%;margin-top:.5rem}
caption{text-align:left;font-weight:600;padding:.25rem 0}
th,td{text-align:left;padding:.3rem .5rem;border-bottom:1px solid #c8ced6;vertical-align:top}
th{color:#1b1f24;background-color:#f3f5f7}
td code{overflow-wrap:anywhere;word-break:break-all}
.none{color:#444c56;background-color:#ffffff}
nav.pages{display:flex;flex-wrap:wrap;gap:1.5rem;margin:1rem 0}
footer{color:#444c56;background-color:#ffffff;padding-bottom:2rem;margin-top:2rem}
@media (max-width:40rem){
 table,caption,thead,tbody,tr,th,td{display:block}
 thead{position:absolute;left:-9999px}
 tr{border-bottom:1px solid #c8ced6;padding:.25rem 0}
 td{border:0;padding:.1rem 0}
 td:before{content:attr(data-label) ": ";font-weight:600}
}
CSS;

function size_text($bytes)
{
    if (!is_int($bytes)) {
        return 'size unknown';
    }
    if ($bytes < 1024) {
        return $bytes . ' bytes';
    }
    $units = array('KiB', 'MiB', 'GiB', 'TiB');
    $value = $bytes / 1024;
    $unit = 0;
    while ($value >= 1024 && $unit < count($units) - 1) {
        $value /= 1024;
        ++$unit;
    }
    return sprintf('%.1f %s', $value, $units[$unit]);
}

function render_entry($entry, $query)
{
    list($position, $description, $dependencies) = $entry;
    $h = function ($key) use ($description) {
        return markup_text(description_value($description, $key));
    };
    $name = description_value($description, 'name');
    $out = '<li><article id="entry-' . (int)$position . '" aria-labelledby="name-' . (int)$position . '">'
        . '<h3 id="name-' . (int)$position . '">' . ($name === '' ? '(no name)' : markup_text($name)) . '</h3>';
    if (description_value($description, 'desc') !== '') {
        $out .= '<p class="desc">' . $h('desc') . '</p>';
    }
    $out .= '<dl>';
    foreach (array('category' => 'Category', 'author' => 'Author', 'date' => 'Date', 'release' => 'Release',
        'orvia' => 'Framework release') as $key => $label) {
        $out .= '<dt>' . $label . '</dt><dd>' . $h($key) . '</dd>';
    }
    $out .= '<dt>Dependencies</dt><dd>';
    if (count($dependencies) === 0) {
        $out .= 'none';
    } else {
        $links = array();
        foreach ($dependencies as $dependency) {
            $links[] = '<a href="' . markup_text(page_link(array_merge($query, array('name' => $dependency,
                'category' => '')))) . '">' . markup_text($dependency) . '</a>';
        }
        $out .= implode(', ', $links);
    }
    $out .= '</dd></dl>';
    $path = description_value($description, 'path');
    $out .= '<table><caption>Downloads of ' . ($name === '' ? '(no name)' : markup_text($name))
        . '</caption><thead><tr><th scope="col">Platform</th><th scope="col">Archive</th>'
        . '<th scope="col">Size</th><th scope="col">SHA-256</th></tr></thead><tbody>';
    foreach (entry_archives($path) as $platform => $archive) {
        $href = url_path($path) . '/' . rawurlencode($archive['file']);
        $out .= '<tr><td data-label="Platform">' . markup_text($platform) . '</td>'
            . '<td data-label="Archive"><a href="' . markup_text($href) . '">' . markup_text($archive['file'])
            . '</a></td><td data-label="Size">' . size_text($archive['size']) . '</td>'
            . '<td data-label="SHA-256">' . ($archive['sha256'] === null ? '<span class="none">not published</span>'
            : '<code>' . $archive['sha256'] . '</code>') . '</td></tr>';
    }
    return $out . '</tbody></table></article></li>';
}

function render_install($repositoryUrl)
{
    list($signed, $key, $id) = repository_signature();
    $url = escapeshellarg($repositoryUrl);
    $out = '<section class="box" aria-labelledby="install"><h2 id="install">Install from this repository</h2>';
    if (!$signed) {
        $out .= '<p>This repository is <strong>not signed</strong>: there is no SHA256SUMS.minisig. '
            . 'Add it to the plug-in client, then install with <code>--allow-unsigned</code>:</p>'
            . '<pre><code>orviaPlugins add ' . markup_text($url) . "\norviaPlugins install --allow-unsigned NAME</code></pre>";
    } elseif ($key !== null) {
        $out .= '<p>This repository is <strong>signed</strong> (<a href="SHA256SUMS">SHA256SUMS</a>, '
            . '<a href="SHA256SUMS.minisig">SHA256SUMS.minisig</a>). Its public key'
            . ($id === null ? '' : ' (key id <code>' . markup_text($id) . '</code>)')
            . ', as this site publishes it in <a href="repository.pub">repository.pub</a>:</p>'
            . '<pre><code>' . markup_text($key) . '</code></pre>'
            . '<p>Compare it with the key the publisher gives you elsewhere, then pin it:</p>'
            . '<pre><code>orviaPlugins add ' . markup_text($url) . ' --key-text ' . markup_text($key)
            . "\norviaPlugins install NAME</code></pre>";
    } else {
        $out .= '<p>This repository is <strong>signed</strong> (<a href="SHA256SUMS">SHA256SUMS</a>, '
            . '<a href="SHA256SUMS.minisig">SHA256SUMS.minisig</a>), and this site does not publish the public key. '
            . 'Get <code>repository.pub</code> from its publisher, then pin it:</p>'
            . '<pre><code>orviaPlugins add ' . markup_text($url) . " --key repository.pub\norviaPlugins install NAME</code></pre>";
    }
    return $out . '</section>';
}

function render_filters($query)
{
    $fields = array(
        'name' => array('Name contains', 'search', ''),
        'category' => array('Category contains', 'search', ''),
        'os' => array('Operating system', 'text', 'win'),
        'arch' => array('Architecture', 'text', 'x86'),
        'orvia' => array('Framework release', 'text', '4.3.0'),
    );
    $out = '<h2 id="find">Find a plug-in</h2><form method="get" action="index.php" role="search" aria-labelledby="find">';
    foreach ($fields as $key => $field) {
        $out .= '<div><label for="filter-' . $key . '">' . $field[0] . '</label><input id="filter-' . $key
            . '" name="' . $key . '" type="' . $field[1] . '" value="' . markup_text($query[$key]) . '"'
            . ($field[2] === '' ? '' : ' placeholder="' . $field[2] . '"') . '></div>';
    }
    return $out . '<div class="actions"><button type="submit">Show plug-ins</button>'
        . '<a href="index.php">Clear filters</a></div></form>';
}

$query = page_query();
$after = page_position('after');
$before = page_position('before');
if ($after !== null && $before !== null) {
    fail_request(400, 'parameters "after" and "before" exclude each other');
}
// One more than a page tells whether there is another.
$found = page_entries($query, $after, $before, PAGE_SIZE + 1);
$moreAfter = $before !== null && $before !== PHP_INT_MAX;
$moreBefore = $after !== null;
if (count($found) > PAGE_SIZE) {
    if ($before !== null) {
        array_shift($found);
        $moreBefore = true;
    } else {
        array_pop($found);
        $moreAfter = true;
    }
}
$header = repository_header();
$title = $header['serverName'] === '' ? 'Plug-in repository' : 'Plug-ins of ' . $header['serverName'];
$filtered = implode('', $query) !== '';

$body = '<!DOCTYPE html>' . "\n" . '<html lang="en"><head><meta charset="utf-8">'
    . '<meta name="viewport" content="width=device-width, initial-scale=1">'
    . '<title>' . markup_text($title) . '</title>'
    . '<link rel="alternate" type="application/atom+xml" title="New plug-ins" href="feed.php">'
    . '<style>' . $page_style . '</style></head><body>'
    . '<header><h1>' . markup_text($title) . '</h1><p class="lead">Plug-ins for the Orvia framework'
    . ($header['lastUpdate'] === '' ? '' : ', catalogue of ' . markup_text($header['lastUpdate']))
    . '. <a href="feed.php">Feed of new plug-ins</a> (Atom).</p></header><main>'
    . render_install(repository_url()) . render_filters($query)
    . '<h2 id="plugins">' . ($filtered ? 'Matching plug-ins' : 'Plug-ins') . '</h2>';
if (count($found) === 0) {
    $body .= '<p>No plug-in ' . ($filtered ? 'matches these filters.' : 'is offered here yet.') . '</p>';
} else {
    $body .= '<ol class="entries" aria-labelledby="plugins">';
    foreach ($found as $entry) {
        $body .= render_entry($entry, $query);
    }
    $body .= '</ol>';
}
if ($moreBefore || $moreAfter) {
    $body .= '<nav class="pages" aria-label="Pages">';
    if ($moreBefore) {
        $body .= '<a href="' . markup_text(page_link($query)) . '">First page</a>'
            . '<a rel="prev" href="' . markup_text(page_link($query, array('before' => $found[0][0]))) . '">Previous page</a>';
    }
    if ($moreAfter) {
        $body .= '<a rel="next" href="' . markup_text(page_link($query, array('after' => $found[count($found) - 1][0])))
            . '">Next page</a><a href="' . markup_text(page_link($query, array('before' => 'end'))) . '">Last page</a>';
    }
    $body .= '</nav>';
}
$body .= '</main><footer><p>'
    . (is_file(dirname(__FILE__) . '/SHA256SUMS') ? 'Every archive\'s SHA-256 is also in <a href="SHA256SUMS">SHA256SUMS</a>. ' : '')
    . 'Programs ask <code>list.php</code> and <code>fetch.php</code>.</p></footer></body></html>' . "\n";

$styleHash = base64_encode(hash('sha256', $page_style, true));
send_page_answer('page', 'text/html; charset=utf-8', $body, array(
    "Content-Security-Policy: default-src 'none'; style-src 'sha256-" . $styleHash . "'; img-src 'self';"
        . " form-action 'self'; base-uri 'none'; frame-ancestors 'none'",
    'X-Content-Type-Options: nosniff',
    'Referrer-Policy: same-origin',
));
