// The test programs' precompiled GoogleTest header is made with this file's object.
