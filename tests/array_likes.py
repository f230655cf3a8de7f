"""An array handed to the modules as an array-like that is not an ndarray:
`ARRAY_LIKES[kind](array)`. Each wrapper keeps the array alive."""


class WithArrayMethod:
    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None, copy=None):
        return self.array


class WithArrayInterface:
    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__


class WithArrayStruct:
    def __init__(self, array):
        self.array = array
        self.__array_struct__ = array.__array_struct__


ARRAY_LIKES = {
    "memoryview": memoryview,
    "__array__": WithArrayMethod,
    "__array_interface__": WithArrayInterface,
    "__array_struct__": WithArrayStruct,
}
