# slipping-password.py FILE LIMIT --
#
#	Prints the first password wrongN (N from 1 to LIMIT) with which
#	OpenSSL fails to read the encrypted key in FILE for another reason
#	than "bad decrypt": the one in about 256 whose decryption happens to
#	end in valid CBC padding, so that the decoder sees garbage. Prints
#	nothing when none does. OpenSSL's own reader, called in one process:
#	an openssl command per candidate takes some 10 ms.

import ctypes
import ctypes.util
import sys

crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
crypto.BIO_new_mem_buf.restype = ctypes.c_void_p
crypto.BIO_new_mem_buf.argtypes = [ctypes.c_char_p, ctypes.c_int]
crypto.BIO_free.argtypes = [ctypes.c_void_p]
# With no callback, OpenSSL takes the last argument as the password.
crypto.PEM_read_bio_PrivateKey.restype = ctypes.c_void_p
crypto.PEM_read_bio_PrivateKey.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p]
crypto.EVP_PKEY_free.argtypes = [ctypes.c_void_p]
crypto.ERR_get_error.restype = ctypes.c_ulong
crypto.ERR_reason_error_string.restype = ctypes.c_char_p
crypto.ERR_reason_error_string.argtypes = [ctypes.c_ulong]


def reasons():
    out = []
    while True:
        error = crypto.ERR_get_error()
        if error == 0:
            return out
        out.append(crypto.ERR_reason_error_string(error))


path, limit = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    pem = f.read()
for n in range(1, limit + 1):
    password = b"wrong%d" % n
    bio = crypto.BIO_new_mem_buf(pem, len(pem))
    key = crypto.PEM_read_bio_PrivateKey(bio, None, None, password)
    crypto.BIO_free(bio)
    why = reasons()
    if key:
        crypto.EVP_PKEY_free(key)
    elif b"bad decrypt" not in why:
        print(password.decode())
        break
