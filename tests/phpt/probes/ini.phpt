--TEST--
velkorprotect probe: a test with its own INI section has the module and its settings
--INI--
precision=5
--FILE--
<?php
var_dump(extension_loaded('velkorprotect'), ini_get('precision'));
echo exec('echo velkor-phpt-probe-ini'), "\n";
?>
--EXPECT--
bool(true)
string(1) "5"
velkor-phpt-probe-ini
