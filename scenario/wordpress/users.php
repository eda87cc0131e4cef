<?php
// Adds many users in one request, so that the tracing JIT compiles the loop
// and the calls of wp_insert_user in it: with the module and its sampling
// window open, each call must still be reported, from JIT-compiled code.
// Loaded through WordPress like any plugin code would be; run by the
// scenario after it has taken its snapshot of the database.
require '/usr/share/wordpress/wp-load.php';
// Bcrypt at its lowest cost: the default would spend most of the request
// hashing the passwords.
add_filter('wp_hash_password_options', fn() => ['cost' => 4]);
$count = min(1000, (int) ($_GET['count'] ?? 0));
$before = opcache_get_status(false)['jit']['buffer_free'] ?? null;
$made = 0;
for ($i = 0; $i < $count; $i++) {
    $id = wp_insert_user([
        'user_login' => "bulk_$i",
        'user_pass' => 'Bulk7pass' . $i,
        'user_email' => "bulk_$i@scenario.invalid",
    ]);
    if (!is_wp_error($id)) {
        $made++;
    }
}
$after = opcache_get_status(false)['jit'] ?? [];
header('Content-Type: application/json');
echo json_encode([
    'made' => $made,
    'jit_on' => !empty($after['on']),
    'jit_compiled_during_loop' => $before !== null && ($after['buffer_free'] ?? $before) < $before,
]);
