--TEST--
velkorprotect probe: a CGI test has the module
--GET--
probe=cgi
--FILE--
<?php
var_dump(PHP_SAPI, extension_loaded('velkorprotect'), $_GET['probe']);
echo shell_exec('echo velkor-phpt-probe-cgi');
?>
--EXPECT--
string(8) "cgi-fcgi"
bool(true)
string(3) "cgi"
velkor-phpt-probe-cgi
