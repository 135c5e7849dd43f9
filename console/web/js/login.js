// Sign-in page. The session cookie is out of the page's reach (HttpOnly),
// so a browser that may still hold a session asks the console: with a
// valid one it goes straight to the dashboard; otherwise the console
// answers a redirect that also empties the cookie, and the page stays.
$(function () {
  var splash = "/app/splash.html";
  var $fields = $("#login, #password");
  var $message = $("#message");
  var $button = $("#login-form button");

  function encode(fields) {
    return $.map(fields, function (value, name) {
      return name + "=" + encodeURIComponent(value);
    }).join("&");
  }

  function post(path, fields) {
    // processData false keeps the blanks as %20 (jQuery would send "+").
    return $.ajax({ url: path, method: "POST", data: encode(fields), dataType: "json", processData: false,
                    contentType: "application/x-www-form-urlencoded" });
  }

  // Why the page appears when the dashboard sent the browser here.
  var reasons = {
    inactivity: "Your session ended after a time without activity. Sign in again to go on.",
    elsewhere: "Your session was ended: this login signed in elsewhere, or its password was changed. " +
               "Sign in again to go on here.",
    restart: "The console was restarted, which ends every session. Sign in again to go on.",
    ended: "Your earlier session has ended. Sign in again to go on."
  };
  var reason = null;
  try {
    reason = window.sessionStorage.getItem("zov.signin-reason");
    window.sessionStorage.removeItem("zov.signin-reason");
  } catch (e) {
    reason = null;
  }
  if (reason && reasons[reason])
    $("#reason").text(reasons[reason]).attr("data-reason", reason).removeClass("hidden");

  post("/api/active-user", {}).done(function (reply) {
    if (reply && reply.success === true)
      window.location.href = splash;
  });

  function refuse() {
    $message.empty().append(document.createTextNode("Username/password does not match,"),
                            $("<br>"), document.createTextNode("please try again."));
    $fields.addClass("bad").attr("aria-invalid", "true");
  }

  // Fields left empty are named in the page; nothing is sent.
  function missing() {
    var empty = $fields.filter(function () { return this.value === ""; });
    if (!empty.length)
      return false;
    $message.text(empty.length === 2 ? "Enter your login and password." :
                  (empty.attr("id") === "login" ? "Enter your login." : "Enter your password."));
    empty.addClass("bad").attr("aria-invalid", "true").first().trigger("focus");
    return true;
  }

  // After wrong tries the console answers sign-ins slowly, longer with each
  // one: an answer that keeps the page waiting is explained.
  var slowAfterMs = 1500;
  var freeTries = 3;   // wrong tries the console answers at full speed
  var wrongTries = 0;

  // Enter in either field submits the form.
  $("#login-form").on("submit", function (event) {
    event.preventDefault();
    if ($button.prop("disabled") || missing())
      return;
    $button.prop("disabled", true).addClass("busy");
    $message.empty();
    var slow = setTimeout(function () {
      $message.text("After wrong tries the console answers sign-ins more slowly for a while; please wait...");
    }, wrongTries >= freeTries ? 0 : slowAfterMs);
    post("/api/login", { login: $("#login").val(), password: $("#password").val() })
      .done(function (reply) {
        if (reply && reply.success === true) {
          window.location.href = splash;
          return;
        }
        ++wrongTries;
        refuse();
      })
      .fail(function (xhr) {
        if (xhr.status === 0) {
          $message.text(wrongTries ? "The console gave no answer: after many wrong tries it drops sign-ins " +
                                     "for a while. Wait a minute, then try again." :
                                     "The console cannot be reached; please try again.");
        } else {
          ++wrongTries;
          refuse();
        }
      })
      .always(function () {
        clearTimeout(slow);
        $button.prop("disabled", false).removeClass("busy");
      });
  });
  $fields.on("input", function () { $(this).removeClass("bad").removeAttr("aria-invalid"); });
});
