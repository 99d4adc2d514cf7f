// A module that loads but exports no class objects: activation through it
// must fail with CO_E_ERRORINDLL.
extern "C" int KalvexTestNoEntry() { return 0; }
