// Keeps the studio library non-empty while its modules are being filled in.
