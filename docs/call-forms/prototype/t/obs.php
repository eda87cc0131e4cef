<?php
function f($s) { return str_contains($s, 'b'); }
f('abc');                  // observer data of str_contains initialised: not observed
proto_hook('str_contains');
f('abc'); f('xyz');
echo json_encode(['hits' => proto_hits('str_contains'), 'observer' => proto_stats()['observer_enabled']]), "\n";
