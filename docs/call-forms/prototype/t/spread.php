<?php
function a() { return function_exists(...['strlen']); }
function b($s) { return in_array(...[$s, ['a', 'b']]); }
function c() { return str_repeat(...['ab', 2]); }
var_dump(a(), b('a'), c());
