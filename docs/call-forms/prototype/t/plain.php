<?php return strlen($GLOBALS['s'] ?? 'x');
