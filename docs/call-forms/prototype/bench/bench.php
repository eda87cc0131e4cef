<?php
// bench.php N [name]: names a function (if given) before the loop is compiled
$n = (int)($argv[1] ?? 0);
if (isset($argv[2]) && $argv[2] !== '') { proto_hook($argv[2]); }
require __DIR__ . '/loop.php';
$t0 = hrtime(true);
$r = work($n, 'abc', ['a', 'b', 'c']);
$ns = hrtime(true) - $t0;
fprintf(STDERR, "result=%d ns=%d ns_per_iter=%.1f\n", $r, $ns, $n ? $ns / $n : 0);
