// Users: the account list, new, edit and delete (administrators only).
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.users = function ($page) {
    if (!Zov.isAdmin())
      $page.find(".admin-only").remove();
    $page.find("#add-user").on("click", function () { Zov.load("add-user"); });
    Zov.api("list-users").then(function (reply) {
      Zov.fillList($page.find("#users-table tbody"), Zov.list(reply), {
        what: "user", key: "data-user-id", empty: "No users.", columns: 5,
        name: function (user) { return user.login; },
        cells: function (user) { return [user.id, user.login, user.role, user.name || ""]; },
        facts: function (user) { return [["Login", user.login], ["Role", user.role]]; },
        edit: function (user) { Zov.load("edit-user", { userid: user.id }); },
        remove: function (user) { return Zov.api("user", { operation: "delete", userid: user.id }); },
        removed: function () { Zov.load("users"); },
        refused: function (user, reply) { Zov.showErrors($page.find("#users-message"), Zov.errorsOf(reply)); }
      });
    });
  };

  // Linked hosts as check boxes; sent as "agentids": each id and ",".
  function agentBoxes($where, checked) {
    return Zov.api("list-agents").then(function (reply) {
      Zov.checkBoxes($where, Zov.list(reply), {
        name: "agentids", idPrefix: "user-agent-", checked: checked, empty: "No hosts yet.",
        label: function (a) { return a.host + ":" + a.port; }
      });
    });
  }

  function userForm($page, userid) {
    var $form = $page.find("#user-form");
    $form.on("submit", function (event) {
      event.preventDefault();
      $form.find(".field-error").remove();
      $form.find(".bad").removeClass("bad").removeAttr("aria-invalid");
      var $login = $form.find("#user-login"), $password = $form.find("#user-password");
      var $email = $form.find("#user-email");
      var problems = [];
      if (!$login.val().trim())
        problems.push([$login, "A login is needed"]);
      if (!userid && !$password.val())
        problems.push([$password, "A password is needed"]);
      else if ($password.val() && $password.val().length < 8)
        problems.push([$password, "The password must have at least 8 characters"]);
      var email = $email.val().trim();
      if (email && !/^[^@\s]+@[^@\s]+$/.test(email))
        problems.push([$email, "The e-mail address must look like name@example.com"]);
      $.each(problems, function (_, p) {
        var id = p[0].attr("id") + "-error";
        p[0].addClass("bad").attr({ "aria-invalid": "true", "aria-describedby": id })
          .after(Zov.text("div", p[1], "field-error").attr("id", id));
      });
      if (problems.length) {
        problems[0][0].trigger("focus");
        return;
      }
      var fields = { operation: userid ? "update" : "new" };
      if (userid)
        fields.userid = userid;
      $.extend(fields, {
        login: $login.val().trim(),
        agentids: Zov.checkedIds($form, "agentids"),
        password: $password.val(), role: $form.find("#user-role").val(),
        name: $form.find("#user-name").val(), email: email });
      Zov.busy($form.find("#save-user"), Zov.api("user", fields)).then(function (reply) {
        if (reply.success === true)
          Zov.load("users");
        else
          Zov.showErrors($form.find("#user-errors"), Zov.errorsOf(reply));
      });
    });
  }

  Zov.pages["add-user"] = function ($page) {
    userForm($page, null);
    agentBoxes($page.find("#user-agents"), []);
  };

  Zov.pages["edit-user"] = function ($page, options) {
    userForm($page, options.userid);
    $page.find("#user-password").attr("placeholder", "Unchanged when left empty");
    Zov.api("user", { operation: "show", userid: options.userid }).then(function (reply) {
      var user = Zov.list(reply)[0];
      if (!user) {
        Zov.showErrors($page.find("#user-errors"), Zov.errorsOf(reply));
        return;
      }
      $page.find("#user-login").val(user.login);
      $page.find("#user-role").val(String(user.role));
      $page.find("#user-name").val(user.name || "");
      $page.find("#user-email").val(user.email || "");
      agentBoxes($page.find("#user-agents"), $.map(Array.isArray(user.agents) ? user.agents : [], String));
    });
  };
})(jQuery);
