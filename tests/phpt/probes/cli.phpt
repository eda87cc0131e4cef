--TEST--
velkorprotect probe: a plain CLI test has the module
--FILE--
<?php
var_dump(extension_loaded('velkorprotect'));
echo shell_exec('echo velkor-phpt-probe-cli');
?>
--EXPECT--
bool(true)
velkor-phpt-probe-cli
