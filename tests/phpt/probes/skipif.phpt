--TEST--
velkorprotect probe: a test's SKIPIF section has the module
--SKIPIF--
<?php if (!extension_loaded('velkorprotect')) die('skip velkorprotect is not loaded'); ?>
--FILE--
<?php
echo "ran\n";
?>
--EXPECT--
ran
