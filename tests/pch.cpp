// Carrier of the precompiled GoogleTest header shared by the test programs.
int main() {
    return 0;
}
