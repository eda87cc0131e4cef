<?php
// The agent's code, run by the module before each call of a function named
// in "rasp_functions" (and once at the start of every web request, as
// "rinit"). It sees the call as globals and answers through
// $__vsad_action ("none", "report" or "block") and $__vsad_rasp (detail
// for the agent).
$fn = $GLOBALS['__vsad_intercepted_fn_name'];
$args = $GLOBALS['__vsad_intercepted_fn_args'] ?? [];
if ($fn === 'move_uploaded_file') {
    $target = (string)($args[1] ?? '');
    if (preg_match('/\.(php[0-9]?|phtml|phar)$/i', $target)) {
        $GLOBALS['__vsad_action'] = 'block';
        $GLOBALS['__vsad_rasp'] = ['rule' => 'script upload', 'target' => $target];
    }
} elseif ($fn === 'base64_decode' && is_string($args[0] ?? null)) {
    // Calls of hooked functions from here run plainly.
    $decoded = (string)base64_decode($args[0]);
    if (preg_match('/\b(system|exec|shell_exec|passthru|popen|proc_open|eval|assert)\s*\(/i', $decoded)) {
        $GLOBALS['__vsad_action'] = 'block';
        $GLOBALS['__vsad_rasp'] = ['rule' => 'encoded code', 'code' => substr($decoded, 0, 80)];
    }
}
?>
