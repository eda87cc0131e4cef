--TEST--
velkorprotect probe: a test loading another extension (OPcache, enabled) has the module
--EXTENSIONS--
opcache
--INI--
opcache.enable=1
opcache.enable_cli=1
--FILE--
<?php
var_dump(extension_loaded('velkorprotect'), opcache_get_status(false)['opcache_enabled']);
echo exec('echo velkor-phpt-probe-opcache'), "\n";
?>
--EXPECT--
bool(true)
bool(true)
velkor-phpt-probe-opcache
