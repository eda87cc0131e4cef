<?php
// Command injection: the parameter goes into a shell command unchecked.
$host = $_GET['host'] ?? 'example.org';
echo shell_exec('echo looking up ' . $host);
