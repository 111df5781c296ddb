throw new Error('the page threw');
