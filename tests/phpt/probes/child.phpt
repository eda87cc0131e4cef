--TEST--
velkorprotect probe: a PHP a test starts with the test's arguments has the module
--FILE--
<?php
$php = getenv('TEST_PHP_EXECUTABLE');
$args = getenv('TEST_PHP_EXTRA_ARGS');
echo shell_exec("$php $args -r " . escapeshellarg('var_dump(extension_loaded("velkorprotect"));'));
?>
--EXPECT--
bool(true)
