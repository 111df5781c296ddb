console.error('the page logged an error');
