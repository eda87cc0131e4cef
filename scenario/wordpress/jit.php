<?php
// Which worker served this, and what OPcache says of its JIT there. The
// optional wait keeps the worker busy, so that requests sent together are
// served by different workers.
usleep(min(2000, (int) ($_GET['wait'] ?? 0)) * 1000);
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
header('Content-Type: application/json');
echo json_encode([
    'pid' => getmypid(),
    'module' => extension_loaded('velkorprotect'),
    'opcache' => is_array($status) && !empty($status['opcache_enabled']),
    'jit' => is_array($status) ? ($status['jit'] ?? null) : null,
]);
