<?php
// Runs pluginserver.php's own rule functions over the shared table of cases:
// php catalogue-rules.php PLUGINSERVER_PHP TABLE. Prints one line per case,
// its line number and the answer in hex; the Qt test compares them.
require $argv[1];
require dirname($argv[1]) . '/repositorypage.php';

foreach (file($argv[2], FILE_IGNORE_NEW_LINES) as $number => $line) {
    if ($line === '' || $line[0] === '#') {
        continue;
    }
    $fields = explode("\t", $line);
    $input = stripcslashes($fields[1]);
    switch ($fields[0]) {
        case 'json':
            $answer = json_text($input);
            break;
        case 'path':
            $answer = is_repository_path($input) ? 'usable' : 'outside';
            break;
        case 'lower':
            $answer = ascii_lower($input);
            break;
        case 'day':
            $answer = sortable_day($input);
            break;
        default:
            $answer = 'unknown rule';
    }
    echo $number + 1, ' ', bin2hex($answer), "\n";
}
