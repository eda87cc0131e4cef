<?php
// The policy tag an op array gets when it is compiled survives OPcache.
proto_hook('strlen');
$s = 'abcd';
$r1 = include __DIR__ . '/plain.php';   // compiled now
$t1 = proto_stats();
$r2 = include __DIR__ . '/plain.php';   // from shared memory
$t2 = proto_stats();
echo json_encode(['first' => [$t1['last_tag'], $t1['current_tag']], 'second_from_cache' => [$t2['last_tag'], $t2['current_tag']],
  'cached' => function_exists('opcache_is_script_cached') ? opcache_is_script_cached(__DIR__ . '/plain.php') : null,
  'hits' => function_exists('opcache_get_status') ? opcache_get_status(false)['opcache_statistics']['hits'] : null, 'strlen_hits' => proto_hits('strlen')]), "\n";
