/* A deliberately faulty extension module for the sanitizer stage's self-check:
 * each function commits one fault that the stage must report. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <stdlib.h>

static PyObject *heap_overflow(PyObject *self, PyObject *arg) {
    (void)self;
    long n = PyLong_AsLong(arg);
    int *v = malloc((size_t)n * sizeof(int));
    v[n] = 1; /* one past the end */
    long r = v[0];
    free(v);
    return PyLong_FromLong(r);
}

static PyObject *float_to_int(PyObject *self, PyObject *arg) {
    (void)self;
    /* The volatile qualifier keeps the conversion from being folded away at compile time, so it
       happens on each call with the value passed in. */
    volatile float f = (float)PyFloat_AsDouble(arg);
    return PyLong_FromLong((long)(int)f); /* out of range for 1e20 */
}

static PyObject *lose_memory(PyObject *self, PyObject *arg) {
    (void)self;
    (void)arg;
    /* The volatile pointer keeps both the write and the later null store from being optimized out. */
    char *volatile p = malloc(4096);
    p[0] = 1;
    p = NULL;
    Py_RETURN_NONE;
}

/* Shared by both threads started in race and read after they are joined; it is never reset, so it
   keeps growing across calls. */
static long counter;

static void *bump(void *unused) {
    (void)unused;
    for (int i = 0; i < 100000; ++i) counter++; /* unsynchronised */
    return NULL;
}

static PyObject *race(PyObject *self, PyObject *arg) {
    (void)self;
    (void)arg;
    pthread_t a, b;
    /* The interpreter lock is released while the two threads run and are joined, and taken back
       before the result object is built. */
    Py_BEGIN_ALLOW_THREADS
    pthread_create(&a, NULL, bump, NULL);
    pthread_create(&b, NULL, bump, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(counter);
}

/* Each entry takes exactly one argument, even where it is ignored; the null entry ends the table. */
static PyMethodDef methods[] = {
    {"heap_overflow", heap_overflow, METH_O, NULL},
    {"float_to_int", float_to_int, METH_O, NULL},
    {"lose_memory", lose_memory, METH_O, NULL},
    {"race", race, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

/* A size of -1 means the module keeps no per-interpreter state. */
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "canary", NULL, -1, methods};

PyMODINIT_FUNC PyInit_canary(void) { return PyModule_Create(&module); }
