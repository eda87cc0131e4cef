<?php
// A deliberately vulnerable little site: every page here is a classic way
// into a PHP site. Do not serve it anywhere but on your own machine.
?>
<h1>Demo site</h1>
<ul>
  <li><a href="/lookup.php?host=example.org">lookup.php</a>: runs a command built from a parameter</li>
  <li><a href="/upload.php">upload.php</a>: stores any uploaded file under uploads/</li>
  <li>run.php: decodes and evaluates posted code (parameter c, base64)</li>
</ul>
