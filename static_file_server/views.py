"""Views of the front-end server.

The seven configuration views answer one JSON value each: the addresses the page talks to, the
versions that run, and whether this is a server installation. `TokenView` serves the page, and
only with the installation's access token in the query (`?token=...`), which the launcher puts
into the address it opens.
"""
import functools
import hmac

from django.conf import settings
from django.http import HttpResponseForbidden
from django.utils.decorators import method_decorator
from django.views.decorators.cache import never_cache
from django.views.generic import TemplateView
from rest_framework.decorators import api_view
from rest_framework.response import Response

from kshared import version


@functools.lru_cache(maxsize=None)
def _version():
    # The three programs ship as one package, so the backend and the kernel share its version.
    return version.tool_version()


@api_view(["GET"])
def kernel_version(request):
    return Response(_version())


@api_view(["GET"])
def tamsel_version(request):
    import tamsel

    return Response(getattr(tamsel, "__version__", None) or _version())


@api_view(["GET"])
def tamsel_url(request):
    return Response(settings.TAMSEL_URL)


@api_view(["GET"])
def kernel_url(request):
    return Response(settings.KERNEL_URL)


@api_view(["GET"])
def rendering_kernel_url(request):
    return Response(settings.RENDERING_KERNEL_URL)


@api_view(["GET"])
def keycloak_url(request):
    return Response(settings.KEYCLOAK_URL)


@api_view(["GET"])
def is_enterprise(request):
    return Response(bool(settings.IS_CONTAINERIZED))


def token_matches(given, expected):
    """Whether the token a request carries is the installation's, compared in constant time."""
    if expected is None:
        return True
    if given is None:
        return False
    return hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8"))


@method_decorator(never_cache, name="dispatch")
class TokenView(TemplateView):
    template_name = "static_file_server/index.html"
    http_method_names = ["get", "head"]

    def get(self, request, *args, **kwargs):
        if not token_matches(request.GET.get("token"), settings.FILE_SERVING_TOKEN):
            return HttpResponseForbidden(
                "This page needs the installation's access token. Open the front-end with the address "
                "`make run` printed (its \"ready:\" line), or add ?token=<token> to this address, <token> "
                "being the contents of the file access_token in the data folder (TAMSEL_DATA_DIR, by "
                "default ~/.tamsel).\n", content_type="text/plain; charset=utf-8")
        return super().get(request, *args, **kwargs)

    def get_context_data(self, **kwargs):
        context = super().get_context_data(**kwargs)
        context.update(kernel_url=settings.KERNEL_URL, tamsel_url=settings.TAMSEL_URL,
                       is_enterprise=bool(settings.IS_CONTAINERIZED))
        return context
