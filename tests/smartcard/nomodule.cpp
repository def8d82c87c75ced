// A loadable library that is not a PKCS#11 module: it has none of the C_* functions.
extern "C" int kestrovaNotAModule()
{
    return 42;
}
