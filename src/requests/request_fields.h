// The request id, URI and client address that events carry. Reading them costs
// a lookup each, or, under server APIs without one, building $_SERVER, which
// most scripts never use; most requests raise no event. So request start
// reads only what it needs itself (the URI for the diagnostic triggers, the
// address for the address table) and the first event reads the rest. Either
// way the values are those the request started with: the server API's
// lookup and the engine's copy of $_SERVER (which a script's writes
// separate from) do not change during the request.
#pragma once

#include <cstdint>

struct VelkorGlobals;

// At start-up: looks at what the server API offers.
void LearnServerApi();
// At request start: forgets the previous request's values and picks where
// this request's come from.
void OpenRequestFields(VelkorGlobals &g);
// The request's id, made when first asked for: most requests raise no event
// and run no agent code, and never show theirs.
const char *RequestId(VelkorGlobals &g);
// The request URI, or null when there is none (the CLI).
const char *RequestUri(VelkorGlobals &g);
// X-Forwarded-For when the request has it, otherwise the remote address.
const char *RequestClientIp(VelkorGlobals &g);
// The address the server itself took the request from (REMOTE_ADDR, never
// X-Forwarded-For, which any client can send), or null; read afresh on
// every call, which only diagnostic requests make.
const char *RequestRemoteAddress(const VelkorGlobals &g);
// Reads both now, if not read yet: before the process environment, which
// some server APIs read their request from, changes.
void KeepRequestFields(VelkorGlobals &g);
// At request end: releases what was read.
void CloseRequestFields(VelkorGlobals &g);
