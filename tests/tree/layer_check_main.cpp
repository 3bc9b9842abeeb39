// The program of a layer check: it is linked, never run. Linking the layer's
// library whole with only what lies below it proves that nothing in it
// reaches up the layers.
int main() { return 0; }
