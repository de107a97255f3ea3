// Owner of the test programs' precompiled header; the program does nothing.
int main() { return 0; }
