<?php
function work(int $n, string $s, array $a): int {
    $t = 0;
    for ($i = 0; $i < $n; $i++) {
        $t += strlen($s);
        $t += count($a);
        $t += in_array($s, $a) ? 1 : 0;
        $t += str_contains($s, 'b') ? 1 : 0;
        $t += is_string($s) ? 1 : 0;
        $t += strlen(implode(',', $a));
    }
    return $t;
}
