<?php
// Redirects to the data archive of the first catalogue entry that suits the
// client's platform ("os", "arch") and framework release ("orvia") and whose
// name contains "name".
require_once dirname(__FILE__) . '/pluginserver.php';

$name = request_parameter('name');
$os = request_parameter('os');
$arch = request_parameter('arch');
$orvia = request_parameter('orvia');

fetch_plugin($name, $os, $arch, $orvia);
