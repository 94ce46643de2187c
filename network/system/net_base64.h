// Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

// Writes the text and a NUL; returns the characters written including the NUL
// (4 * ceil(length / 3) + 1), which `out` must hold.
int base64_encode(char *out, const unsigned char *in, int length);

// Decodes up to the first character outside the alphabet (padding included) and returns the
// bytes decoded; writes no terminator. `out` must hold 3 * ceil(n / 4) bytes for n such
// characters.
int base64_decode(unsigned char *out, const char *in);
