import copy
import pickle
import threading

import flask
import pytest

from kestrova.request_scope import RequestScope

app = flask.Flask(__name__)


def scope_for(environ=None, json=None, **kwargs):
    """A scope built from a real Flask request."""
    if json is not None:
        kwargs["json"] = json
    with app.test_request_context("/", method="POST", environ_base=environ or {}, **kwargs):
        return RequestScope.from_flask_request(flask.request)


CLAIMS = {"email": "ada@example.org", "sub": "user-1", "name": "Ada"}


class TestFromFlaskRequest:
    def test_entries_and_their_order(self):
        scope = scope_for({"auth_token": CLAIMS, "auth_token_raw": "raw.jwt"}, json={"projectId": 7})
        assert type(scope) is RequestScope
        assert list(scope.items()) == [
            ("auth_token", CLAIMS),
            ("auth_token_raw", "raw.jwt"),
            ("user_email", "ada@example.org"),
            ("user_id", "user-1"),
            ("project_id", 7),
        ]
        assert scope["auth_token"] is not None and scope["auth_token"] == CLAIMS

    @pytest.mark.parametrize("environ, expected", [
        ({}, (None, None, None, None)),
        ({"auth_token": {}}, ({}, None, None, None)),
        ({"auth_token": {"sub": "s"}, "auth_token_raw": "t"}, ({"sub": "s"}, "t", None, "s")),
        ({"auth_token": {"email": "e"}}, ({"email": "e"}, None, "e", None)),
        ({"auth_token_raw": "t"}, (None, "t", None, None)),
    ])
    def test_claims(self, environ, expected):
        scope = scope_for(environ, json={"x": 1})
        assert (scope["auth_token"], scope["auth_token_raw"], scope["user_email"], scope["user_id"]) == expected
        assert "project_id" not in scope

    @pytest.mark.parametrize("body, present, value", [
        ({"project_id": 3}, True, 3),
        ({"projectId": 4}, True, 4),
        ({"project_id": 3, "projectId": 4}, True, 4),
        ({"projectId": 4, "project_id": 3}, True, 4),
        ({"projectId": None}, True, None),
        ({"other": 1}, False, None),
        ({}, False, None),
        ([], False, None),
    ])
    def test_project_id_from_body(self, body, present, value):
        scope = scope_for(json=body)
        assert ("project_id" in scope) is present
        if present:
            assert scope["project_id"] == value

    def test_json_null_body_has_no_project(self):
        scope = scope_for(data="null", content_type="application/json")
        assert "project_id" not in scope

    def test_request_without_json_body_follows_flask(self):
        # Flask refuses get_json() on a non-JSON request; the error reaches the caller.
        with app.test_request_context("/", method="POST", data="a=b"):
            with pytest.raises(Exception) as info:
                RequestScope.from_flask_request(flask.request)
        assert info.value.code == 415

    def test_subclass_gets_instance_of_itself(self):
        class TracedScope(RequestScope):
            pass

        with app.test_request_context("/", json={"project_id": 1}):
            scope = TracedScope.from_flask_request(request=flask.request)
        assert type(scope) is TracedScope
        assert scope["project_id"] == 1
        assert type(scope.push(a=1)) is RequestScope

    def test_errors_of_the_request_propagate(self):
        class Claims(dict):
            def get(self, key):
                raise KeyError("claims broken")

        class Request:
            environ = {"auth_token": Claims(x=1)}

            def get_json(self):
                return None

        with pytest.raises(KeyError, match="claims broken"):
            RequestScope.from_flask_request(Request())

    def test_reads_environ_through_get_only(self):
        calls = []

        class Environ:
            def get(self, key):
                calls.append(key)
                return {"auth_token": {"sub": "u"}, "auth_token_raw": "r"}.get(key)

        class Request:
            environ = Environ()

            def get_json(self):
                return {"projectId": "p"}

        scope = RequestScope.from_flask_request(Request())
        assert calls == ["auth_token", "auth_token_raw"]
        assert scope == {"auth_token": {"sub": "u"}, "auth_token_raw": "r", "user_email": None,
                         "user_id": "u", "project_id": "p"}


class TestPush:
    def test_copies_and_never_changes_the_original(self):
        scope = scope_for({"auth_token": CLAIMS}, json={"projectId": 7})
        before = dict(scope)
        pushed = scope.push(logrocket_url="", user_id="other")
        assert dict(scope) == before
        assert type(pushed) is RequestScope
        assert list(pushed) == list(before) + ["logrocket_url"]
        assert pushed["user_id"] == "other" and pushed["logrocket_url"] == ""

    def test_without_keywords_is_an_equal_copy(self):
        scope = RequestScope({"user_id": "u"})
        pushed = scope.push()
        assert pushed == scope and pushed is not scope
        pushed["x"] = 1
        assert "x" not in scope

    def test_new_keys_follow_in_keyword_order(self):
        pushed = RequestScope(a=1).push(c=3, b=2, a=0)
        assert list(pushed.items()) == [("a", 0), ("c", 3), ("b", 2)]

    def test_positional_argument_is_refused(self):
        with pytest.raises(TypeError):
            RequestScope().push({"a": 1})


class TestUserUniqueId:
    @pytest.mark.parametrize("entries, expected", [
        ({"user_email": "e@x", "user_id": "u"}, "e@x"),
        ({"user_email": "", "user_id": "u"}, "u"),
        ({"user_email": None, "user_id": "u"}, "u"),
        ({"user_email": None, "user_id": None}, None),
        ({}, None),
    ])
    def test_email_else_id(self, entries, expected):
        assert RequestScope(entries).user_unique_id == expected

    def test_is_read_only(self):
        with pytest.raises(AttributeError):
            RequestScope().user_unique_id = "x"


class TestBehavesAsADict:
    def test_class_shape(self):
        assert RequestScope.__bases__ == (dict,)
        assert RequestScope.__module__ == "kestrova.request_scope"
        assert RequestScope.__qualname__ == "RequestScope"
        assert RequestScope.__doc__ is None
        assert RequestScope({"a": 1}) == {"a": 1}
        assert RequestScope(a=1).get("a") == 1

    def test_pickles_and_deep_copies(self):
        scope = scope_for({"auth_token": CLAIMS, "auth_token_raw": "r"}, json={"projectId": 7})
        for clone in (pickle.loads(pickle.dumps(scope)), copy.deepcopy(scope), copy.copy(scope)):
            assert type(clone) is RequestScope
            assert clone == scope and clone is not scope
        deep = copy.deepcopy(scope)
        assert deep["auth_token"] is not scope["auth_token"]

    def test_read_from_many_threads(self):
        scope = RequestScope(user_email="e", user_id="u")
        seen = []
        threads = [threading.Thread(target=lambda: seen.append((scope.user_unique_id, scope.push(t=1)["t"])))
                   for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert seen == [("e", 1)] * 8
        assert "t" not in scope
