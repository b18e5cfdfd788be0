"""The extended descriptors' dispatch: exact name matching, the cancellation
check before the handler, and the feature count learnt from the first result."""
import numpy as np
import pytest

WATER = ([8, 1, 1], [[0.0, 0.0, 0.0], [0.0, 0.76, -0.59], [0.0, -0.76, -0.59]], None, False)
ACSF = {"species": [1, 8], "r_cut": 3.0}


@pytest.mark.parametrize("name", ["soap", "SOAP ", " SOAP", "Soap"])
def test_names_match_exactly(cuda, name):
    with pytest.raises(ValueError, match="^CUDA backend does not support this descriptor$"):
        cuda.CudaBackend(name, {})


def test_feature_count_is_learnt_from_the_first_result(cuda, make_batch):
    backend = cuda.CudaBackend("ACSF", dict(ACSF))
    assert backend.feature_count == 0
    values = backend.compute(make_batch([WATER]))["values"]
    assert values.shape[1] > 0
    assert backend.feature_count == values.shape[1]
    backend.close()
    assert backend.feature_count == values.shape[1]


def test_a_given_feature_count_is_kept(cuda, make_batch):
    backend = cuda.CudaBackend("ACSF", dict(ACSF, _cuda_feature_count=123))
    backend.compute(make_batch([WATER]))
    assert backend.feature_count == 123


def test_cancellation_before_the_handler_builds_nothing(cuda, standin, make_batch, RecordingControl):
    backend = cuda.CudaBackend("ACSF", dict(ACSF))
    batch = make_batch([WATER])
    # the first cancelled() follows reset; the second is the dispatch's own check
    control = RecordingControl(cancel_at=[2])
    before = standin.allocation_count()
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(batch, control)
    # only the batch upload allocated; no graph was built
    uploaded_only = standin.allocation_count() - before
    assert backend.feature_count == 0
    assert backend.compute(batch)["values"].shape[0] == 3
    assert standin.allocation_count() - before > uploaded_only


class Answer:
    def __init__(self, value):
        self.value = value

    def reset(self, n):
        pass

    def cancelled(self):
        return self.value

    def mark_completed(self):
        pass


@pytest.mark.parametrize("answer", [0, 0.0, False, None, np.bool_(False)])
def test_falsy_answers_are_not_cancelled(cuda, make_batch, answer):
    backend = cuda.CudaBackend("ACSF", dict(ACSF))
    assert backend.compute(make_batch([WATER]), Answer(answer))["values"].shape[0] == 3


# The answer is read as a truth value: any truthy one cancels, whatever its
# type, and a cancelled call teaches the backend no feature count.
@pytest.mark.parametrize("answer", ["no", 2.5, [0], np.bool_(True)])
def test_truthy_answers_cancel(cuda, make_batch, answer):
    backend = cuda.CudaBackend("ACSF", dict(ACSF))
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(make_batch([WATER]), Answer(answer))
    assert backend.feature_count == 0
    assert backend.compute(make_batch([WATER]))["values"].shape[0] == 3
