<?php
// Lists, as JSON, the catalogue entries that suit the client's platform
// ("os", "arch") and framework release ("orvia"), filtered by "name" and "category".
require_once dirname(__FILE__) . '/pluginserver.php';

$name = request_parameter('name');
$os = request_parameter('os');
$arch = request_parameter('arch');
$category = request_parameter('category');
$orvia = request_parameter('orvia');

$answer = plugins_json(find_plugin($name, $os, $arch, $category, $orvia));
header('Content-Type: application/json; charset=utf-8');
echo $answer;
