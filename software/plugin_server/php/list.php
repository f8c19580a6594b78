<?php
// Lists, as JSON, the catalogue entries that suit the client's platform
// ("os", "arch") and framework release ("orvia"), filtered by "name" and "category".
require_once dirname(__FILE__) . '/pluginserver.php';

$name = request_parameter('name');
$os = request_parameter('os');
$arch = request_parameter('arch');
$category = request_parameter('category');
$orvia = request_parameter('orvia');

list_plugins($name, $os, $arch, $category, $orvia);
