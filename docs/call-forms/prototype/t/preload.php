<?php
function pre_strlen($s) { return strlen($s); }
function pre_contains($s) { return str_contains($s, 'b'); }
function pre_b64($s) { return base64_decode($s); }
